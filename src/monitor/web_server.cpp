// web server.
#include "monitor/web_server.h"

#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "monitor/status_files.h"
#include "monitor/text_out.h"
#include "monitor/web_spectrum.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AMCAST_VERSION
#define AMCAST_VERSION "unknown"
#endif

// Turns the monitor's shared records into HTTP answers. web_init binds the socket, web_start hands
// it to the library, and the library's connection threads enter web_request, which picks the
// answer by path. The page and /events both carry the JSON that web_live_document builds from
// device_table and the kept event lines: the page has one copy pasted in, while a stream gets a
// fresh one from event_stream_read whenever a message is due. The threads share two counts,
// open_streams to cap the streams and spectrum_viewers to show that someone is watching;
// event_stream_end gives both back.
extern const char web_page_text[]; // web_page.cpp
extern const size_t web_page_length;

namespace {

// Stays -1 until web_init has passed its last step that can fail, so a failed start leaves no
// closed descriptor here.
int listen_socket = -1;               // bound by web_init, served by web_start
std::atomic<int32_t> open_streams{0}; // event streams being served
int32_t stream_messages_max = 0;      // set before the daemon starts

// fft_size bytes of half decibels as base64 (fft_size is a multiple of 3 less one: padded).
void put_spectrum(text_out* t, const float* mean)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char bytes[fft_size];
    for (int i = 0; i < fft_size; i++) {
        // Lowest frequency first: bin 1024 (-1,280,000 Hz) .. 2047, then 0 .. 1023.
        const float p = mean[(i + fft_size / 2) & (fft_size - 1)];
        // Twenty times the logarithm is decibels already doubled: a power of 1000 is 30 dB and
        // gives 60. Zero power has no finite logarithm, so it is given 0 directly.
        float half_db = p > 0.0f ? 20.0f * std::log10(p) : 0.0f;
        if (!(half_db > 0.0f))
            half_db = 0.0f;
        // The clamp has to come before the cast, since converting a float outside the byte's range
        // is undefined. The highest level that can be shown is therefore 127.5 dB.
        if (half_db > 255.0f)
            half_db = 255.0f;
        // Adding a half rounds to the nearest step. At the top, 255.5 is cut back to 255 and still
        // fits.
        bytes[i] = static_cast<unsigned char>(half_db + 0.5f);
    }
    put_char(t, '"');
    for (int i = 0; i < fft_size; i += 3) {
        const int left = fft_size - i;
        // Three bytes make 24 bits, sent as four 6-bit digits from the top. With 2048 bytes the
        // last group has two, so one '=' ends the text: 683 groups, 2732 characters.
        const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 |
                           (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                           (left > 2 ? bytes[i + 2] : 0);
        put_char(t, digits[v >> 18 & 63]);
        put_char(t, digits[v >> 12 & 63]);
        put_char(t, left > 1 ? digits[v >> 6 & 63] : '=');
        put_char(t, left > 2 ? digits[v & 63] : '=');
    }
    put_char(t, '"');
}

const char* device_state(const tuner_device* device)
{
    // lost alone decides between streaming and not; wedged is looked at just to name the kind of
    // loss.
    if (device->lost.load(std::memory_order_acquire) == 0)
        return "streaming";
    return device->wedged.load(std::memory_order_relaxed) ? "wedged" : "lost";
}

// Where a channel stands in its dongle's spectrum, from the tuned frequency.
void channel_window(const tuner_device* device, int c, int32_t* offset_hz, int32_t* width_hz)
{
    const int32_t b = device->bins[c];
    if (b >= 0) {
        // Bins b .. b + 3, each 1250 Hz wide around its centre.
        int32_t k = b & (fft_size - 1);
        // Bins of the upper half lie below the tuned frequency. Bin 2046 becomes -2, and its
        // window's centre is -2 * 1250 + 1875 = -625 Hz, 1875 being the distance from the first
        // bin's centre to the middle of the four.
        if (k >= fft_size / 2)
            k -= fft_size;
        *offset_hz = k * bin_width_hz + 3 * bin_width_hz / 2;
        *width_hz = 4 * bin_width_hz;
    } else {
        *offset_hz = device->channels[c].frequency - device->center_freq + device->correction;
        *width_hz = mount_bank_width(device->channels[c].options);
    }
}

void put_channel(text_out* t, const tuner_device* device, int c)
{
    const voice_channel* channel = &device->channels[c];
    const status_figures f = status_figures_read(channel);
    // The pointer is compared with null and not followed, so this thread needs no hold on the
    // stream.
    const bool up = channel->stream.load(std::memory_order_acquire) != nullptr;
    const int32_t reason = channel->down_reason.load(std::memory_order_relaxed);
    int32_t offset_hz, width_hz;
    channel_window(device, c, &offset_hz, &width_hz);
    put(t, "%s{\"mount\":", c ? "," : "");
    put_json_string_for_page(t, channel->mountpoint);
    put(t, ",\"frequency\":%d,\"offset_hz\":%d,\"width_hz\":%d,\"level\":", channel->frequency,
        offset_hz, width_hz);
    put_number(t, f.signal_level);
    put(t, ",\"noise_floor\":");
    put_number(t, f.noise_floor);
    // A channel of stream = no has no stream to be up or down.
    const bool off = !mount_streams(channel->options);
    put(t, ",\"squelch\":\"%s\",\"stream\":\"%s\",\"reason\":", f.squelch_open ? "open" : "closed",
        off  ? "off"
        : up ? "up"
             : "down");
    // The order of the tests matters: a channel set not to stream says so whatever its other
    // fields hold, and a missing stream whose reason still reads stream_up is reported as not open
    // yet.
    put_json_string_for_page(t, off                   ? "stream = no"
                                : up                  ? "up"
                                : reason == stream_up ? "not open yet"
                                                      : stream_down_text(reason));
    put(t, ",\"bytes_sent\":%llu}",
        static_cast<unsigned long long>(channel->bytes_sent.load(std::memory_order_relaxed)));
}

void put_device(text_out* t, int d, float* mean)
{
    const tuner_device* device = &device_table[d];
    put(t, "%s{\"place\":%d,\"index\":%d,\"serial\":", d ? "," : "", d, device->device_index);
    // serial is used just after serial_known has been seen set. Until then an empty text goes out,
    // which the page shows as "(none)".
    put_json_string_for_page(
        t, device->serial_known.load(std::memory_order_acquire) ? device->serial : "");
    put(t, ",\"center_freq\":%d,\"correction\":%d,\"gain\":%d,\"rate\":%d,\"state\":\"%s\"",
        device->center_freq, device->correction, device->gain, device->rate_hz,
        device_state(device));
    put(t, ",\"has_spectrum\":%s,\"spectrum\":", device->spectrum ? "true" : "false");
    // No spectrum record and a record without an average both give 0 and so a null spectrum.
    // has_spectrum tells them apart, and the page hides the canvases for the first case alone.
    const uint32_t blocks = device->spectrum ? spectrum_read(device->spectrum, mean) : 0;
    if (blocks == 0) {
        put(t, "null");
    } else {
        put(t, "{\"blocks\":%u,\"db\":", blocks);
        put_spectrum(t, mean);
        put_char(t, '}');
    }
    put(t, ",\"channels\":[");
    for (int c = 0; c < device->channel_count; c++)
        put_channel(t, device, c);
    put(t, "]}");
}

// A fixed answer, with the headers every answer carries.
MHD_Result answer(MHD_Connection* connection, unsigned status, const char* type, const char* body,
                  size_t length, MHD_ResponseMemoryMode mode)
{
    // With MHD_RESPMEM_MUST_FREE the response owns the buffer and frees it. If no response could
    // be made the buffer is freed below, so a caller must not touch it after this call either way.
    MHD_Response* response = MHD_create_response_from_buffer(length, const_cast<char*>(body), mode);
    if (!response) {
        if (mode == MHD_RESPMEM_MUST_FREE)
            std::free(const_cast<char*>(body));
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, "Allow", "GET, HEAD");
    // Compared as exact text: if answer_page's type changes by a letter, the page loses these
    // headers. The policy allows inline script and style because the page has both, and
    // connections to this server for /events.
    if (std::strcmp(type, "text/html; charset=utf-8") == 0) {
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src "
                                "'unsafe-inline'; connect-src 'self'; img-src data:");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up this function's reference; the library keeps its own on a queued response until it
    // is done with it.
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer_text(MHD_Connection* connection, unsigned status, const char* text)
{
    return answer(connection, status, "text/plain; charset=utf-8", text, std::strlen(text),
                  MHD_RESPMEM_PERSISTENT);
}

// A status document, built into a buffer of its own for this answer.
MHD_Result answer_document(MHD_Connection* connection, const char* type,
                           size_t (*build)(char*, size_t, int64_t))
{
    size_t channels = 0;
    for (int d = 0; d < device_count; d++)
        channels += static_cast<size_t>(device_table[d].channel_count);
    // Two devices with three channels in all get 4096 + 16384 + 18432 = 38912 bytes. A length of 0
    // from build is answered with 500, not sent as an empty document.
    const size_t size = 4096 + static_cast<size_t>(device_count) * 8192 + channels * 6144;
    char* text = static_cast<char*>(std::malloc(size));
    if (!text)
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Out of memory.\n");
    const size_t length = build(text, size, static_cast<int64_t>(std::time(nullptr)));
    if (length == 0) {
        std::free(text);
        return answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Document too long.\n");
    }
    return answer(connection, MHD_HTTP_OK, type, text, length, MHD_RESPMEM_MUST_FREE);
}

// The page, with the live document of this moment where its marker stands,
// so that it shows the receiver's state before its first event comes.
MHD_Result answer_page(MHD_Connection* connection)
{
    static const char marker[] = "@FIRST@";
    const char* at = std::strstr(web_page_text, marker);
    const size_t size = web_page_length + web_live_document_size();
    char* text = static_cast<char*>(std::malloc(size));
    if (!at || !text) {
        std::free(text);
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Out of memory.\n");
    }
    const size_t head = static_cast<size_t>(at - web_page_text);
    std::memcpy(text, web_page_text, head);
    // Written straight after the head, with the room that size has beyond the page. The terminator
    // it leaves is overwritten by the tail.
    size_t n = web_live_document(text + head, size - web_page_length, std::time(nullptr));
    // "null" keeps the script element valid JSON; the page then draws nothing until its first
    // event.
    if (n == 0)
        n = std::strlen(std::strcpy(text + head, "null"));
    const size_t tail = web_page_length - head - (sizeof marker - 1);
    std::memcpy(text + head + n, at + sizeof marker - 1, tail);
    return answer(connection, MHD_HTTP_OK, "text/html; charset=utf-8", text, head + n + tail,
                  MHD_RESPMEM_MUST_FREE);
}

// One event stream: the message being sent and when the next is due.
struct event_stream {
    char* text;
    size_t size;
    size_t length;
    // Equal to length when nothing is pending. The zeros from calloc make that so at the start,
    // and the first read builds a message.
    size_t sent;
    int64_t next_ms;
    int32_t messages;
};

ssize_t event_stream_read(void* cls, uint64_t, char* out, size_t max)
{
    event_stream* s = static_cast<event_stream*>(cls);
    if (s->sent == s->length) {
        if (stream_messages_max > 0 && s->messages >= stream_messages_max)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // This connection's own thread waits for the next message's time.
        const int64_t now = monotonic_ms();
        if (s->next_ms > now)
            sleep_ms(static_cast<int32_t>(s->next_ms - now));
        // Keeps to a steady beat unless the stream has fallen behind. With next_ms 1000 and now
        // 900 the following message is due at 1200; with now 1500 the missed beats are dropped and
        // it is due at 1700.
        s->next_ms = s->next_ms + web_event_period_ms > now ? s->next_ms + web_event_period_ms
                                                            : now + web_event_period_ms;
        std::memcpy(s->text, "data: ", 6);
        // Eight bytes are held back, six for the "data: " in front and two for the newlines that
        // end the event. The document must hold no raw newline, or the browser would take the rest
        // of it for another field.
        size_t n = web_live_document(s->text + 6, s->size - 8, std::time(nullptr));
        if (n == 0)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        s->text[6 + n] = '\n';
        s->text[7 + n] = '\n';
        s->length = 8 + n;
        s->sent = 0;
        s->messages++;
    }
    // A message longer than max goes out over several calls, and the next is built after the last
    // byte of this one has been handed over.
    size_t n = s->length - s->sent < max ? s->length - s->sent : max;
    std::memcpy(out, s->text + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
}

void event_stream_end(void* cls)
{
    // Runs once per stream, when the library frees the response, or from answer_events when none
    // could be made. Both counts must have been raised before.
    event_stream* s = static_cast<event_stream*>(cls);
    std::free(s->text);
    std::free(s);
    spectrum_viewers.fetch_sub(1, std::memory_order_relaxed);
    open_streams.fetch_sub(1);
}

MHD_Result answer_events(MHD_Connection* connection)
{
    // Adding first and testing the old value keeps two threads from both taking the last place.
    // With eight open, the ninth reads 8, takes its count back and is refused.
    if (open_streams.fetch_add(1) >= web_event_streams) {
        open_streams.fetch_sub(1);
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "Too many pages open at once.\n");
    }
    event_stream* s = static_cast<event_stream*>(std::calloc(1, sizeof(event_stream)));
    const size_t size = web_live_document_size() + 8;
    char* text = s ? static_cast<char*>(std::malloc(size)) : nullptr;
    if (!text) {
        // s may be null here, which free accepts. spectrum_viewers has not been raised yet, so
        // event_stream_end would be wrong at this point.
        std::free(s);
        open_streams.fetch_sub(1);
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Out of memory.\n");
    }
    s->text = text;
    s->size = size;
    s->next_ms = monotonic_ms();
    spectrum_viewers.fetch_add(1, std::memory_order_relaxed);
    // Once made, the response owns s: destroying it runs event_stream_end, also when queueing
    // fails.
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16384, event_stream_read, s, event_stream_end);
    if (!response) {
        event_stream_end(s);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

int request_seen; // the mark of a request whose headers have been read

// A connection's send buffer held to web_send_buffer_bytes: a client that
// reads nothing of its event stream stops taking bytes after about that much
// (not after the kernel's few megabytes), and the server's time-out then
// closes it.
void web_connection_started(void*, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code)
{
    if (code != MHD_CONNECTION_NOTIFY_STARTED)
        return;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    const int bytes = web_send_buffer_bytes;
    setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

MHD_Result web_request(void*, MHD_Connection* connection, const char* url, const char* method,
                       const char*, const char*, size_t* upload_size, void** state)
{
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                           "Only GET and HEAD: this server is read-only.\n");
    // The library calls first with the headers alone and a null state, then again. Answering waits
    // for a later call, when upload_size shows whether a body came.
    if (*state == nullptr) {
        // The connection's thread, by its name in ps and the benchmarks.
        pthread_setname_np(pthread_self(), "amcast-web");
        *state = &request_seen;
        return MHD_YES;
    }
    // A GET has no body: one that comes with one is cut off.
    if (*upload_size != 0)
        return MHD_NO;
    if (std::strcmp(url, "/") == 0)
        return answer_page(connection);
    if (std::strcmp(url, "/status.json") == 0)
        return answer_document(connection, "application/json", status_json);
    if (std::strcmp(url, "/metrics") == 0)
        return answer_document(connection, "text/plain; version=0.0.4; charset=utf-8",
                               status_prometheus);
    // HEAD gets the same type with an empty body, so it takes no event stream's place.
    if (std::strcmp(url, "/events") == 0)
        return head ? answer(connection, MHD_HTTP_OK, "text/event-stream", "", 0,
                             MHD_RESPMEM_PERSISTENT)
                    : answer_events(connection);
    return answer_text(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

// ADDRESS:PORT, a numeric IPv4 address or an IPv6 one in brackets, into addr.
bool parse_listen(const char* text, sockaddr_storage* addr, socklen_t* length)
{
    char host[operator_text_size];
    const char* port_text;
    if (text[0] == '[') {
        // The bracket ends an address that has colons of its own. In "[::1]:8080" it stands at 4,
        // which leaves three host bytes and the port from 6 on. The length test keeps a byte for
        // the terminator.
        const char* close = std::strchr(text, ']');
        if (!close || close[1] != ':' || static_cast<size_t>(close - text - 1) >= sizeof host)
            return false;
        std::memcpy(host, text + 1, static_cast<size_t>(close - text - 1));
        host[close - text - 1] = '\0';
        port_text = close + 2;
    } else {
        // Splitting at the last colon turns "::1:8080" without brackets into host "::1", which the
        // IPv4 conversion below refuses.
        const char* colon = std::strrchr(text, ':');
        if (!colon || static_cast<size_t>(colon - text) >= sizeof host)
            return false;
        std::memcpy(host, text, static_cast<size_t>(colon - text));
        host[colon - text] = '\0';
        port_text = colon + 1;
    }
    long port = 0;
    // At most five characters keep the sum under 100000, so it cannot overflow. The digit test
    // below refuses signs and spaces.
    if (!*port_text || std::strlen(port_text) > 5)
        return false;
    for (const char* p = port_text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535)
        return false;
    // Fields not set below, such as the IPv6 scope, must be zero when bind reads them.
    std::memset(addr, 0, sizeof *addr);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(addr);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(addr);
    if (text[0] != '[' && inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    if (text[0] == '[' && inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

} // namespace

size_t web_live_document_size()
{
    size_t channels = 0;
    for (int d = 0; d < device_count; d++)
        channels += static_cast<size_t>(device_table[d].channel_count);
    return 4096 + static_cast<size_t>(device_count) * (8192 + 4 * fft_size / 3) + channels * 2048 +
           static_cast<size_t>(event_recent_lines) * event_line_bytes * 6;
}

size_t web_live_document(char* out, size_t size, int64_t now_s)
{
    // One set per thread, so connections building documents at the same time do not overwrite each
    // other's figures.
    static thread_local float mean[fft_size];
    static thread_local event_recent_line lines[event_recent_lines];
    text_out t = {out, size, 0, false};
    char stamp[24];
    event_timestamp(static_cast<std::time_t>(now_s), stamp);
    // The version goes in unescaped, so a build that defines AMCAST_VERSION must keep quotes and
    // backslashes out of it.
    put(&t, "{\"version\":\"%s\",\"time\":\"%s\",\"devices\":[", AMCAST_VERSION, stamp);
    for (int d = 0; d < device_count; d++)
        put_device(&t, d, mean);
    put(&t, "],\"events\":[");
    const int n = event_recent(0, lines, event_recent_lines);
    for (int i = 0; i < n; i++) {
        put(&t, "%s{\"number\":%llu,\"text\":", i ? "," : "",
            static_cast<unsigned long long>(lines[i].number));
        put_json_string_for_page(&t, lines[i].text);
        put_char(&t, '}');
    }
    put(&t, "]}");
    // A cut document would not parse, so a full buffer counts as no document at all.
    return t.full ? 0 : t.used;
}

bool web_wanted()
{
    return operator_settings.web_listen[0] != '\0';
}

bool web_init(char* message, size_t message_size)
{
    if (!web_wanted())
        return true;
    const char* text = operator_settings.web_listen;
    const int line = operator_settings.web_listen_line;
    sockaddr_storage addr;
    socklen_t length = 0;
    if (!parse_listen(text, &addr, &length)) {
        std::snprintf(message, message_size,
                      "amcast.ini:%d: [web] listen: \"%s\" is not ADDRESS:PORT (a numeric IPv4 "
                      "address, or an IPv6 one in brackets, and a port from 1 to 65535)\n",
                      line, text);
        return false;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // The options must be set before bind to have effect. SO_REUSEADDR lets a restart bind while
    // old connections linger, and IPV6_V6ONLY keeps an IPv6 listener off the IPv4 port.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (addr.ss_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd, web_connection_limit) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (fd >= 0)
            close(fd);
        std::snprintf(message, message_size,
                      "amcast.ini:%d: [web] listen: %s cannot be bound: %s\n", line, text,
                      std::strerror(error));
        return false;
    }
    if (!web_spectrum_make()) {
        close(fd);
        std::snprintf(message, message_size,
                      "Cannot allocate memory for the web page's spectra.\n");
        return false;
    }
    event_log_keep_recent();
    listen_socket = fd;
    return true;
}

MHD_Daemon* web_daemon_start(int listen_fd, int32_t events_max)
{
    // A plain variable is enough, as it is written before the threads that read it are created.
    stream_messages_max = events_max;
    // A thread per connection is what lets event_stream_read sleep without holding up other
    // clients.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ITC;
    // The port is the socket's own (web_init's); the library opens none.
#define WEB_LIMITS                                                                                 \
    MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(web_connection_limit),                      \
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(web_connections_per_address),    \
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(web_timeout_s),                       \
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(web_request_bytes),                \
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(256 * 1024),                             \
        MHD_OPTION_NOTIFY_CONNECTION, web_connection_started, nullptr,                             \
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END
    // The options travel as variable arguments, where nothing converts them, so the casts in
    // WEB_LIMITS must match the types the library reads. The macro ends with MHD_OPTION_END, so
    // anything added has to come before it.
    if (listen_fd < 0)
        return MHD_start_daemon(flags | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, web_request,
                                nullptr, WEB_LIMITS);
    return MHD_start_daemon(flags, 0, nullptr, nullptr, web_request, nullptr,
                            MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd),
                            WEB_LIMITS);
#undef WEB_LIMITS
}

bool web_start()
{
    // The daemon's handle is not kept, so nothing here can stop the server later. Call after
    // web_init has bound a socket: with -1 the daemon would start without listening and this would
    // still return true.
    return web_daemon_start(listen_socket, 0) != nullptr;
}
