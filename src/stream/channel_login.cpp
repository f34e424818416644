// channel stream, the login: a channel's encoder, its connection to each of the server's
// addresses in turn, TLS, and why a login failed.
#include "stream/channel_stream.h"

#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "stream/host_lookup.h"
#include "stream/mount_probe.h"
#include "stream/mp3_formats.h"
#include "stream/recorder.h"
#include "stream/stream_tls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <lame/lame.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <shout/shout.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

thread_local uint8_t mp3_buffer[mp3_buffer_size];

namespace {
// The last socket the calling thread connected (or began to connect), and
// the one its last successful login sends on.
thread_local int connected_socket = -1;
thread_local int login_socket = -1;
// Set while this thread's login is in libshout, whose sockets select() watches.
thread_local bool shout_connecting = false;
// The first bytes the server answered on connected_socket during this
// thread's login (its status line, head and the start of its text), for a
// refusal's reason; emptied at each connect.
constexpr size_t login_answer_size = 1024;
thread_local char login_answer[login_answer_size];
thread_local size_t login_answer_length = 0;
// The reason told with a refused login, from its answer and its probe.
thread_local char refusal_why[192];
} // namespace

// libshout does not give out the socket a connection sends on, and what waits
// unsent there counts against the stream's backlog bound. So connect() is
// passed through here on its way to the C library, and the calling thread
// notes the socket; an open reads it right after its own login, on its own
// thread. A socket of libshout's numbered at stream_socket_ceiling or more,
// which its select() would end the process on, is refused as a descriptor
// that cannot be had. Nothing else changes for any caller.
extern "C" int connect(int fd, const sockaddr* address, socklen_t size)
{
    using connect_fn = int (*)(int, const sockaddr*, socklen_t);
    static const connect_fn next = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
    static_assert(stream_socket_ceiling == FD_SETSIZE, "libshout's fd_set");
    if (shout_connecting && fd >= stream_socket_ceiling) {
        errno = EMFILE;
        return -1;
    }
    connected_socket = fd;
    login_answer_length = 0;
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, size);
}

// libshout reads the server's answer to a login with recv(), on the socket
// the login connected: passed through here, and while this thread's login is
// in libshout the bytes it reads there are kept (login_answer) so that a
// refusal can be told with the server's own reason. Nothing else changes for
// any caller; over TLS OpenSSL reads the socket itself and nothing is kept.
extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags)
{
    using recv_fn = ssize_t (*)(int, void*, size_t, int);
    static const recv_fn next = reinterpret_cast<recv_fn>(dlsym(RTLD_NEXT, "recv"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t got = next(fd, buffer, size, flags);
    if (shout_connecting && fd == connected_socket && got > 0 && !(flags & MSG_PEEK)) {
        const size_t room = login_answer_size - login_answer_length;
        const size_t kept = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        std::memcpy(login_answer + login_answer_length, buffer, kept);
        login_answer_length += kept;
    }
    return got;
}

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int open_poll_ms = 10; // between two looks at an open in progress

// "/" + mountpoint + NUL. The mount name field holds at most 255 characters
// before its terminator (the reader fills at most 119), so the path always
// fits whole.
constexpr int mount_path_size = text_field_size + 1;

// The socket a logged-in connection sends on, as its login's connect() left
// it: -1 unless it is a connected stream socket.
int stream_login_socket()
{
    int fd = login_socket;
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
        type != SOCK_STREAM || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return -1;
    return fd;
}

// shout_set_format is deprecated in libshout 2.4 in favour of
// shout_set_content_format, but it is the call that sets MP3 over HTTP the
// same way on every libshout 2.x.
int stream_set_format_mp3(shout_t* connection)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return shout_set_format(connection, SHOUT_FORMAT_MP3);
#pragma GCC diagnostic pop
}

const mount_options* options_of(const voice_channel* channel)
{
    return channel->options ? channel->options : &mount_defaults;
}

// Stream information of the channel's mount, each only when amcast.ini gives it.
bool stream_set_information(shout_t* connection, const mount_options* o)
{
    const struct {
        const char* key;
        const char* value;
    } meta[] = {{SHOUT_META_NAME, o->name},
                {SHOUT_META_DESCRIPTION, o->description},
                {SHOUT_META_GENRE, o->genre},
                {SHOUT_META_URL, o->url}};
    for (const auto& m : meta)
        if (m.value[0] && shout_set_meta(connection, m.key, m.value) != SHOUTERR_SUCCESS)
            return false;
    if (o->is_public >= 0 &&
        shout_set_public(connection, static_cast<unsigned>(o->is_public)) != SHOUTERR_SUCCESS)
        return false;
    return true;
}

// What a failed shout_open or shout_get_connected means. libshout gives the
// socket's error in errno (connection refused, timed out) and NOLOGIN for
// any answer of the server but success, which the mount probe explains
// within probe_end. Over TLS (tls not null) it refuses a
// certificate with TLSBADCERT, whose cause OpenSSL tells from the chain the
// certificate callback kept, and a handshake that breaks with a socket
// error, whose cause OpenSSL has queued; either way tls->reason ends up
// holding the reason told.
int32_t stream_failure_reason(const voice_channel* channel, shout_t* connection, int result,
                              int error, clock_type::time_point probe_end, stream_tls_check* tls)
{
    if (result == SHOUTERR_NOLOGIN) {
        const mount_options* o = options_of(channel);
        // The login's answer, kept before the probe's own socket empties it.
        char answer[login_answer_size];
        const size_t length = o->tls ? 0 : login_answer_length;
        std::memcpy(answer, login_answer, length);
        const int32_t reason = stream_login_refusal(channel, o->tls, o->ca_file, probe_end);
        stream_refusal_explain(reason, answer, length, refusal_why, sizeof refusal_why);
        return reason;
    }
    if (tls && (result == SHOUTERR_TLSBADCERT || result == SHOUTERR_NOTLS)) {
        if (result == SHOUTERR_NOTLS || !stream_tls_explain(tls))
            std::snprintf(tls->reason, sizeof tls->reason, "%s", shout_get_error(connection));
        return down_tls_refused;
    }
    if (tls && stream_tls_handshake_reason(tls->reason, sizeof tls->reason))
        return down_tls_refused;
    if (error == EMFILE || error == ENFILE)
        return down_no_descriptor;
    if (error == ECONNREFUSED)
        return down_connection_refused;
    if (error == ETIMEDOUT)
        return down_timed_out;
    return down_open_failed;
}

// The login runs in libshout's non-blocking mode, looked at every 10 ms until
// it has succeeded, failed or run past the open's bound (a TLS handshake
// included). tls is null for a plain login. A server that speaks plain HTTP
// only waits in silence for the rest of what it takes for a request's head
// when a TLS handshake begins, so a TLS login that has had no answer
// stream_tls_plain_look_ms before the bound asks the port once in plain
// HTTP: an HTTP answer refuses the login as TLS refused, the rest of the
// bound passing without one as timed out. A refused login is explained
// within probe_end.
int32_t stream_login_watched(voice_channel* channel, shout_t* connection,
                             clock_type::time_point end, clock_type::time_point probe_end,
                             stream_tls_check* tls)
{
    const auto login_end = tls ? end - std::chrono::milliseconds(stream_tls_plain_look_ms) : end;
    if (tls)
        stream_tls_clear_errors();
    connected_socket = -1;
    login_socket = -1;
    errno = 0;
    int result = shout_open(connection);
    while (result == SHOUTERR_BUSY || result == SHOUTERR_RETRY) {
        if (clock_type::now() >= login_end) {
            char answer[16] = {};
            if (tls && stream_ask_mount(channel, false, "", answer, end)) {
                std::snprintf(tls->reason, sizeof tls->reason, "the server answers plain HTTP");
                return down_tls_refused;
            }
            return down_timed_out;
        }
        sleep_ms(open_poll_ms);
        errno = 0;
        result = shout_get_connected(connection);
    }
    // libshout's HTTP login first asks the server what it speaks on a
    // connection of its own, closes it and logs in on a second one, so the
    // socket the stream sends on is the last one this thread connected,
    // known only once the login is through. Noted any earlier, it would be
    // the closed first socket's number, which another thread may have been
    // given meanwhile (another channel's connection, whose end would then
    // end this stream too).
    if (result == SHOUTERR_SUCCESS || result == SHOUTERR_CONNECTED) {
        login_socket = connected_socket;
        return stream_up;
    }
    int error = errno;
    return stream_failure_reason(channel, connection, result, error, probe_end, tls);
}

// The login, with this thread's connects watched for libshout's ceiling.
int32_t stream_login(voice_channel* channel, shout_t* connection, clock_type::time_point end,
                     clock_type::time_point probe_end, stream_tls_check* tls)
{
    shout_connecting = true;
    int32_t reason = stream_login_watched(channel, connection, end, probe_end, tls);
    shout_connecting = false;
    return reason;
}

// Whether a login that failed so found no server at its address, and the
// name's next address is worth a try.
bool stream_no_server_there(int32_t reason)
{
    return reason == down_connection_refused || reason == down_timed_out ||
           reason == down_open_failed;
}

// The login to each of the server's addresses in turn, in the order the
// lookup gave them (a numeric host has one), until one answers with anything
// but a refused connection, silence or a socket error: each gets an equal
// share of what is left of the open's bound, so a last address has at least
// its share and an address that refuses at once gives the next one all the
// rest. libshout is given the name, and its own lookup of it is answered
// with the address being tried (host_lookup.h), so that its Host header,
// TLS server name and certificate check keep the name of config.txt. A
// refused login is explained within the whole bound. Returns the last
// login's reason.
int32_t stream_login_each(voice_channel* channel, shout_t* connection, clock_type::time_point end,
                          stream_tls_check* tls)
{
    const int count = stream_server_address_count(channel);
    const bool named = !stream_host_is_numeric(channel->hostname);
    int32_t reason = down_name_not_resolved;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            shout_close(connection); // what the last address's login left behind
        if (tls)
            tls->reason[0] = '\0';
        stream_server_choose(channel, i);
        const auto now = clock_type::now();
        const auto share_end = now + (end - now) / (count - i);
        // Never a lookup of libshout's own, which no bound would hold.
        if (named && !stream_answer_lookups(channel))
            return down_open_failed;
        reason = stream_login(channel, connection, share_end, end, tls);
        stream_answer_lookups(nullptr);
        if (!stream_no_server_there(reason))
            break;
    }
    return reason;
}

} // namespace

// libshout 2.4's shout_free releases nothing of an object that is not
// connected, and shout_close followed by shout_free leaks the object too: a
// channel retried every 10 s would lose about 1 kB a scan for as long as its
// server is away. So the object is closed and kept for the channel's next
// open instead, and never freed; shout_close also releases what a failed
// open left behind.
void stream_keep_idle(voice_channel* channel, shout_t* connection)
{
    shout_close(connection);
    channel->idle_connection = connection;
}

void stream_init()
{
    shout_init();
    std::signal(SIGPIPE, SIG_IGN);
}

bool stream_make_encoder(voice_channel* channel)
{
    // Kept from the channel's last stream: made ready again in place.
    if (channel->encoder) {
        if (stream_encoder_restart(channel->encoder, mp3_buffer, mp3_buffer_size))
            return true;
        lame_close(channel->encoder);
        channel->encoder = nullptr;
    }
    const mount_options* o = options_of(channel);
    channel->encoder = stream_encoder_new(o->samplerate, o->bitrate_kbps);
    return channel->encoder != nullptr;
}

bool stream_make_backlog(voice_channel* channel)
{
    const mount_options* o = options_of(channel);
    int64_t bound = static_cast<int64_t>(o->bitrate_kbps) * 125 * stream_backlog_bound_s;
    int64_t size = bound + mp3_buffer_size;
    channel->backlog = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    if (!channel->backlog)
        return false;
    channel->backlog_size = static_cast<int32_t>(size);
    channel->backlog_bound = static_cast<int32_t>(bound);
    channel->backlog_start = 0;
    channel->backlog_fill = 0;
    return true;
}

void stream_tell_down(voice_channel* channel, int32_t reason, const char* detail)
{
    channel->down_reason.store(reason, std::memory_order_relaxed);
    if (!event_reason_changed(&channel->told_reason, reason))
        return;
    channel->state_changed_s.store(std::time(nullptr), std::memory_order_relaxed);
    // A refused login's reason follows its words as what they were; any
    // other reason's detail in brackets.
    const bool refused = reason == down_login_refused || reason == down_mount_refused;
    if (detail && detail[0] && refused)
        event_line("stream /%s on %s:%u down: %s: %s", channel->mountpoint, channel->hostname,
                   static_cast<unsigned>(channel->port), stream_down_text(reason), detail);
    else if (detail && detail[0])
        event_line("stream /%s on %s:%u down: %s (%s)", channel->mountpoint, channel->hostname,
                   static_cast<unsigned>(channel->port), stream_down_text(reason), detail);
    else
        event_line("stream /%s on %s:%u down: %s", channel->mountpoint, channel->hostname,
                   static_cast<unsigned>(channel->port), stream_down_text(reason));
}

void stream_open(voice_channel* channel)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(stream_open_bound_ms);
    shout_t* connection = channel->idle_connection;
    channel->idle_connection = nullptr;
    if (!connection)
        connection = shout_new();
    if (!connection) {
        std::printf("cannot allocate\n");
        return;
    }
    if (!channel->backlog && !stream_make_backlog(channel)) {
        channel->idle_connection = connection;
        std::printf("cannot allocate\n");
        return;
    }
    char mount_path[mount_path_size];
    std::snprintf(mount_path, sizeof mount_path, "/%s", channel->mountpoint);

    // TLS is never left to libshout's default (automatic TLS), with which a
    // server that closes the connection without an answer (icecast does so
    // for a mount path it rejects, such as one that begins with "//") makes
    // shout_open start the login over and over without end: it is switched
    // off, the login being plain HTTP, unless the mount asks for it, and then
    // it is TLS from the first byte, never plain.
    // Non-blocking mode lets the open be given up at its bound and keeps a
    // server that stops reading from holding a worker in a send.
    const mount_options* o = options_of(channel);
    stream_tls_check tls = {channel->hostname, o->ca_file, nullptr, ""};
    if (shout_set_host(connection, channel->hostname) != SHOUTERR_SUCCESS ||
        shout_set_protocol(connection, SHOUT_PROTOCOL_HTTP) != SHOUTERR_SUCCESS ||
        shout_set_port(connection, channel->port) != SHOUTERR_SUCCESS ||
        shout_set_mount(connection, mount_path) != SHOUTERR_SUCCESS ||
        shout_set_user(connection, channel->username) != SHOUTERR_SUCCESS ||
        shout_set_password(connection, channel->password) != SHOUTERR_SUCCESS ||
        stream_set_format_mp3(connection) != SHOUTERR_SUCCESS ||
        !(o->tls ? stream_tls_watch(connection, &tls)
                 : shout_set_tls(connection, SHOUT_TLS_DISABLED) == SHOUTERR_SUCCESS) ||
        shout_set_nonblocking(connection, SHOUT_BLOCKING_NONE) != SHOUTERR_SUCCESS ||
        !stream_set_information(connection, o)) {
        if (o->tls)
            stream_tls_unwatch(connection, &tls);
        stream_keep_idle(channel, connection);
        stream_tell_down(channel, down_open_failed);
        return;
    }
    // The audio information names the encoded rate, not the 8000 Hz input;
    // a mount with a section of its own names its bit rate too.
    char rate[16];
    std::snprintf(rate, sizeof rate, "%d", o->samplerate);
    shout_set_audio_info(connection, SHOUT_AI_SAMPLERATE, rate);
    shout_set_audio_info(connection, SHOUT_AI_CHANNELS, "1");
    if (o->in_file) {
        std::snprintf(rate, sizeof rate, "%d", o->bitrate_kbps);
        shout_set_audio_info(connection, SHOUT_AI_BITRATE, rate);
    }

    // libshout would resolve the name inside shout_open, for as long as the
    // system's resolver takes; resolving it here, within a bound, keeps a
    // resolver that never answers from holding the open, and the login goes
    // to each of its addresses in turn with libshout's own lookup answered.
    int32_t reason = stream_up;
    refusal_why[0] = '\0';
    if (!stream_host_is_numeric(channel->hostname))
        reason = stream_resolve(channel);
    if (reason == stream_up)
        reason = stream_login_each(channel, connection, end, o->tls ? &tls : nullptr);
    // The callback pointed at this open's record; libshout looks at the
    // certificate only during the handshake.
    if (o->tls)
        stream_tls_unwatch(connection, &tls);
    // A logged-in connection without a working encoder would show as streaming
    // and send nothing for ever: give the connection up and let the next scan
    // try again.
    if (reason == stream_up && !stream_make_encoder(channel))
        reason = down_open_failed;
    if (reason != stream_up) {
        stream_keep_idle(channel, connection);
        const bool refused = reason == down_login_refused || reason == down_mount_refused;
        stream_tell_down(channel, reason,
                         reason == down_tls_refused ? tls.reason
                         : refused                  ? refusal_why
                                                    : nullptr);
        return;
    }
    channel->socket_fd = stream_login_socket();
    channel->backlog_start = 0;
    channel->backlog_fill = 0;
    sleep_ms(stream_open_settle_ms);
    channel->down_reason.store(stream_up, std::memory_order_relaxed);
    channel->state_changed_s.store(std::time(nullptr), std::memory_order_relaxed);
    channel->opened_ms = monotonic_ms();
    // A stream whose last one ended as briefly, for the reason the operator
    // was last told, is not told open again until it has lasted.
    bool tell = channel->short_reason == stream_up || channel->short_reason != channel->told_reason;
    channel->open_untold = tell ? 0 : 1;
    if (tell)
        channel->told_reason = stream_up;
    // Published first: a reader that sees the line finds the stream up.
    channel->stream.store(connection, std::memory_order_release);
    if (tell)
        event_line("stream /%s on %s:%u opened", channel->mountpoint, channel->hostname,
                   static_cast<unsigned>(channel->port));
}
