// channel stream, the sending side: a block's MP3 bytes through the backlog
// to the connection, the stall bound, and the teardown.
#include "stream/channel_stream.h"

#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "stream/mp3_formats.h"
#include "stream/recorder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <lame/lame.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <shout/shout.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// The bytes the socket surely takes at once: half its send buffer (the
// kernel counts its own overhead in the other half) less what it holds. All
// of the backlog when the socket is not known. -1 when the connection has
// failed (reset by the server, or closed): its unsent count stays as it was
// then, so no send would ever be tried to find out.
int32_t stream_socket_room(const voice_channel* channel)
{
    if (channel->socket_fd < 0)
        return channel->backlog_fill;
    int fd = channel->socket_fd;
    tcp_info info = {};
    socklen_t info_size = sizeof info;
    int error = 0;
    socklen_t error_size = sizeof error;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 &&
        info.tcpi_state == TCP_CLOSE)
        return -1;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error != 0)
        return -1;
    int buffer = 0;
    socklen_t size = sizeof buffer;
    int outq = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
        ioctl(fd, SIOCOUTQ, &outq) != 0)
        return channel->backlog_fill;
    int room = buffer / 2 - outq;
    return room > 0 ? room : 0;
}

// Hands the connection what of the backlog it can send now, oldest first, and
// only while libshout's own queue is empty: libshout 2.4 never frees what is
// still queued when a connection closes, so nothing is left there for a
// teardown to lose. False when a send failed.
bool stream_pump(voice_channel* channel, shout_t* connection)
{
    if (shout_queuelen(connection) > 0) {
        int result = shout_send(connection, nullptr, 0); // pushes libshout's queue on
        if (result < 0 && result != SHOUTERR_BUSY)
            return false;
        if (shout_queuelen(connection) > 0)
            return true;
    }
    int32_t room = stream_socket_room(channel);
    if (room < 0)
        return false;
    while (channel->backlog_fill > 0 && room > 0) {
        int32_t piece = channel->backlog_size - channel->backlog_start;
        if (piece > channel->backlog_fill)
            piece = channel->backlog_fill;
        if (piece > room)
            piece = room;
        int result = shout_send(connection, channel->backlog + channel->backlog_start,
                                static_cast<size_t>(piece));
        if (result < 0 && result != SHOUTERR_BUSY)
            return false;
        channel->backlog_start = (channel->backlog_start + piece) % channel->backlog_size;
        channel->backlog_fill -= piece;
        room -= piece;
        if (channel->backlog_fill == 0)
            channel->backlog_start = 0;
        if (shout_queuelen(connection) > 0)
            break;
    }
    return true;
}

} // namespace

void stream_teardown(voice_channel* channel, int32_t reason)
{
    shout_t* connection = channel->stream.load(std::memory_order_acquire);
    if (!connection)
        return;
    // A stream whose open was told is told down whatever the reason, which
    // also marks the time of the change; one whose open was not told (it
    // keeps failing the same way) is told only a new reason.
    stream_tell_down(channel, reason);
    channel->short_reason =
        monotonic_ms() - channel->opened_ms < stream_short_up_ms ? reason : stream_up;
    channel->open_untold = 0;
    // The encoder stays for the channel's next open (stream_make_encoder).
    // What the backlog held is lost with the stream, as what the server never took.
    channel->backlog_start = 0;
    channel->backlog_fill = 0;
    channel->socket_fd = -1;
    stream_keep_idle(channel, connection);
    channel->stream.store(nullptr, std::memory_order_release);
}

int32_t stream_unsent_bytes(const voice_channel* channel)
{
    shout_t* connection = channel->stream.load(std::memory_order_acquire);
    if (!connection)
        return 0;
    int64_t unsent = channel->backlog_fill;
    ssize_t queued = shout_queuelen(connection);
    if (queued > 0)
        unsent += queued;
    int outq = 0;
    if (channel->socket_fd >= 0 && ioctl(channel->socket_fd, SIOCOUTQ, &outq) == 0 && outq > 0)
        unsent += outq;
    return unsent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(unsent);
}

int stream_encode_block(voice_channel* channel, uint8_t* mp3, int size)
{
    return lame_encode_buffer_ieee_float(channel->encoder, channel->output, nullptr, block_samples,
                                         mp3, size);
}

void stream_send_block(voice_channel* channel)
{
    shout_t* connection = channel->stream.load(std::memory_order_acquire);
    if (!connection) {
        // A channel of stream = no encodes for its recording only, with the
        // encoder start-up made for it.
        if (!mount_streams(channel->options) && channel->encoder && recorder_enabled()) {
            int bytes = stream_encode_block(channel, mp3_buffer, mp3_buffer_size);
            if (bytes > 0)
                recorder_push(channel, mp3_buffer, static_cast<size_t>(bytes));
            else if (recorder_wants_every_block())
                recorder_push(channel, mp3_buffer, 0);
        }
        return;
    }
    // An open not told yet is told once the stream has lasted.
    if (channel->open_untold && monotonic_ms() - channel->opened_ms >= stream_short_up_ms) {
        channel->open_untold = 0;
        channel->told_reason = stream_up;
        event_line("stream /%s on %s:%u opened", channel->mountpoint, channel->hostname,
                   static_cast<unsigned>(channel->port));
    }
    int bytes = stream_encode_block(channel, mp3_buffer, mp3_buffer_size);
    if (bytes > channel->backlog_size - channel->backlog_fill) {
        stream_teardown(channel, down_backlog_over_bound);
        return;
    }
    if (bytes > 0) {
        // The new bytes join the backlog behind what waits there, in order.
        int32_t end = (channel->backlog_start + channel->backlog_fill) % channel->backlog_size;
        int32_t first = channel->backlog_size - end;
        if (first > bytes)
            first = bytes;
        std::memcpy(channel->backlog + end, mp3_buffer, static_cast<size_t>(first));
        std::memcpy(channel->backlog, mp3_buffer + first, static_cast<size_t>(bytes - first));
        channel->backlog_fill += bytes;
    }
    // Non-blocking: what the socket does not take at once waits in the
    // backlog and goes out, in order, with the next blocks.
    if (!stream_pump(channel, connection)) {
        stream_teardown(channel, down_send_failed);
        return;
    }
    if (bytes <= 0) {
        if (recorder_enabled() && recorder_wants_every_block())
            recorder_push(channel, mp3_buffer, 0);
        return;
    }
    // This thread is the only writer while the stream is set.
    channel->bytes_sent.store(channel->bytes_sent.load(std::memory_order_relaxed) +
                                  static_cast<uint64_t>(bytes),
                              std::memory_order_relaxed);
    if (recorder_enabled())
        recorder_push(channel, mp3_buffer, static_cast<size_t>(bytes));
    if (stream_unsent_bytes(channel) > channel->backlog_bound)
        stream_teardown(channel, down_backlog_over_bound);
}
