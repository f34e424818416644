// receiver records: every dongle's ring and tuning, every channel's histories,
// squelch state, server settings and handles, the process globals (device
// table, vector path, quiet mode) and the timed sleep.
//
// The records are made once at start-up (app/startup.cpp), live at fixed places for
// the whole process and are never freed, moved or resized; threads share them
// by pointer. Every field is written before the threads that read it start,
// except the ones whose comments below name another rule:
//   ring bytes and write_pos  device thread writes, the device's worker reads
//                             (release store after the bytes, acquire load)
//   devices_started           incremented by each device thread, polled by start-up
//   stream and encoder        handed between the reconnection thread and the
//                             device's worker (channel_stream.h has the whole rule)
//   a channel's stream state  down_reason, bytes_sent, state_changed_s: written
//                             by the side that owns the handles, read by anyone
//   a device's lost flag      device thread stores, its worker and others load
// "The device's worker" is the demodulation worker that serves the device
// (demod_loop.h), a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>

struct rtlsdr_dev;         // librtlsdr's rtlsdr_dev_t
struct shout;              // libshout's shout_t
struct lame_global_struct; // LAME's lame_global_flags (lame_t is a pointer to it)
struct stream_lookup;      // a channel's name lookup (stream/host_lookup.cpp)
struct mount_options;      // core/operator_settings.h
struct channel_bank;       // a device's channel bank (dsp/channel_bank.h)
struct device_options;     // core/operator_settings.h
struct SoapySDRDevice;     // SoapySDR's device handle
struct device_spectrum;    // a dongle's averaged spectrum (monitor/web_spectrum.h)
struct mix_feed;           // a mix's ring for one of its channels (core/mix.h)

// One destination of raw audio over UDP (stream/udp_audio.h has the whole
// rule): a channel's (amcast.ini's [mount NAME] udp) or any other feed's.
// Made by start-up (udp_target_open) before the threads that send start,
// never freed or closed. One thread sends on a target at a time (a
// channel's: the device's worker); the counts are its only, stored relaxed,
// and any thread may load them for a display.
struct udp_target {
    int32_t fd = -1;                  // datagram socket connected to the address, non-blocking
    char address[64] = "";            // as amcast.ini gives it, for messages
    char feed[256] = "";              // what is sent there ("/alpha"), for messages
    std::atomic<uint64_t> sent{0};    // datagrams the socket took
    std::atomic<uint64_t> dropped{0}; // datagrams not sent: a full buffer, an ICMP error
    int32_t told = 0;                 // errno of the last failure told, 0 none (the sender's)
};

constexpr int sample_rate = 2560000;    // complex samples per second, every dongle
constexpr int ring_size = 2560000;      // bytes: 1,280,000 complex samples, half a second
constexpr int mirror_size = 4096;       // bytes behind the ring: one FFT frame
constexpr int chunk_size = 320000;      // bytes per librtlsdr buffer; the ring holds 8
constexpr int max_channels = 8;         // per device, unless amcast.ini gives it more
constexpr int max_device_channels = 32; // per device with amcast.ini's [device N] channels
constexpr int fft_size = 2048;          // bins of 1250 Hz
constexpr int bin_width_hz = sample_rate / fft_size;
constexpr int block_samples = 1000; // new envelope samples per block; output[0..999] is sent
constexpr int carried_samples = 48; // kept from block to block, at the head of each history
constexpr int block_fill = block_samples + carried_samples; // envelope samples a block needs
constexpr int history_size = 2048;          // samples per channel history; block_fill are used
constexpr int text_field_size = 256;        // bytes of each text field of a channel
constexpr int text_token_max = 119;         // characters a config text token may hold
constexpr int band_half_width_hz = 1280000; // a channel's corrected offset may be at most this
constexpr int serial_size = 256;            // bytes of a dongle's USB serial, as librtlsdr gives it

// What a device's samples are, as its ring holds them: a dongle's unsigned
// bytes (127.5 stands for zero), or what a SoapySDR device is read in, signed
// 16-bit or 32-bit float, I then Q.
enum sample_format : int32_t { format_cu8 = 0, format_cs16, format_cf32 };

// Bytes of one complex sample in a format.
inline int32_t sample_format_bytes(int32_t format)
{
    return format == format_cf32 ? 8 : format == format_cs16 ? 4 : 2;
}

// Why a channel has no stream, as the operator is told it. stream_up while the
// channel streams and before its first open has been tried.
enum stream_down_reason : int32_t {
    stream_up = 0,
    down_login_refused,      // the server refused the user name or password
    down_mount_refused,      // the mount is in use, or the server's source limit is reached
    down_connection_refused, // nothing listens on the port
    down_timed_out,          // no answer within the open's bound
    down_name_not_resolved,  // the host name did not resolve within the bound
    down_backlog_over_bound, // the server stopped taking data: too much audio waited
    down_send_failed,        // the connection broke while sending
    down_dongle_lost,        // the channel's dongle is gone
    down_open_failed,        // any other failure of the open
    down_tls_refused,        // TLS: no handshake, or a certificate not trusted for the host
    down_no_descriptor,      // no socket could be had: the process's descriptors ran out
    down_login_unexplained,  // the login failed and the server gave a listener no answer
};

// The operator's text for a reason: "refused login", "mount in use or source
// limit", "connection refused", "timed out", "name not resolved", "backlog over
// the bound", "send failed", "dongle lost", "open failed", "TLS refused", "out
// of file descriptors", "login not accepted, the server did not say why";
// "up" for stream_up.
const char* stream_down_text(int32_t reason);

struct voice_channel {
    float envelope[history_size]; // raw AM envelope, one sample per FFT hop (8000/s)
    float clipped[history_size];  // envelope limited to 4.5 x noise_floor, per block
    float output[history_size];   // normalised audio, full scale +-1; 0..999 go to the encoder
    int32_t squelch_hold;         // > 0 closed (1 = ready to open), <= 0 open (-1 = passing audio)
    char status_glyph;            // ' ' closed, '*' open
    float carrier_level;          // envelope units; audio is the deviation from it, scaled by it
    float signal_level;           // slow running average of clipped
    float noise_floor;            // envelope units, stays positive
    int32_t weak_count;           // run of open-state samples not above 3 x noise_floor
    // The squelch's changes in the last block, for the recordings of single
    // transmissions: the step (0..999) of its first opening and of its last
    // closing, -1 when it did neither. Written by run_channel_block, read on
    // the same worker.
    int32_t block_opened_at;
    int32_t block_closed_at;
    int32_t frequency; // Hz
    char hostname[text_field_size];
    uint16_t port; // the configured number modulo 65536
    char username[text_field_size];
    char password[text_field_size];   // never printed, logged or shown
    char mountpoint[text_field_size]; // without its leading slash
    // Stream information and MP3 format of the mount, from amcast.ini: set by
    // start-up after the channel line, before the first open; null counts as
    // the defaults (mount_defaults). Points into the never-freed operator_settings.
    const mount_options* options;
    // The open source connection, null while the channel has none. While null only
    // the reconnection thread (or start-up) touches stream and encoder; while set
    // only the device's worker does. Stored last with release order by a successful
    // open, cleared last with release order by the teardown; read with acquire.
    std::atomic<shout*> stream;
    // The MP3 encoder that belongs to stream: created (or made ready again)
    // and configured before stream is stored, kept when stream is cleared for
    // the channel's next open, never released. Read by the worker only after
    // stream is seen set.
    lame_global_struct* encoder;
    // A closed connection object kept for the next open of this channel, or
    // null. libshout 2.4 cannot release a connection object that is not
    // connected (shout_free leaks it), so one object per channel is made once
    // and re-opened for ever. Owned like encoder: by the opener while stream is
    // null, by the device's worker while stream is set; the teardown stores it
    // before it clears stream.
    shout* idle_connection;
    // The stream as an outside reader (the operator's lines, a status file)
    // sees it. Written only by the side that owns the handles at that moment
    // (the opener while stream is null, the device's worker while it is set), each
    // before the store of stream that ends the change, so a reader that loads
    // stream with acquire sees the values that go with it; any thread may load
    // them on their own (relaxed) for a display.
    std::atomic<int32_t> down_reason;     // stream_down_reason; stream_up while streaming
    std::atomic<uint64_t> bytes_sent;     // MP3 bytes the stream took (sent or backlog), all opens
    std::atomic<int64_t> state_changed_s; // UTC seconds (time()) of the last open or loss, 0 none
    // The squelch figures of the last block, for the status files
    // (status_files.h has the rule): stored by the device's worker, relaxed,
    // inside figures_sequence, which is odd while they are being stored.
    std::atomic<uint32_t> figures_sequence;
    std::atomic<float> figures_level;  // signal_level
    std::atomic<float> figures_floor;  // noise_floor
    std::atomic<int32_t> figures_open; // 1 while the squelch is open
    // The last reason the operator was told for this channel (stream_up: told
    // it opened, or nothing told yet). Owned like encoder.
    int32_t told_reason;
    // The stream's own told-once state, owned like encoder. opened_ms: the
    // monotonic time of the last successful open. short_reason: the reason
    // of the last teardown of a stream that had been up less than
    // stream_short_up_ms, stream_up when the last one lasted. open_untold: 1
    // while the open of a stream that keeps failing the same way has not
    // been told yet (it is told once the stream has lasted).
    int64_t opened_ms;
    int32_t short_reason;
    int32_t open_untold;
    // The socket the connection sends on, -1 while it is not known; owned
    // like encoder, set by the open that logs in.
    int32_t socket_fd;
    // The stream's backlog: MP3 bytes the connection has not been given yet,
    // in order, in a ring of backlog_size bytes made by the channel's first
    // open and kept for good (never freed). backlog_bound: the most bytes
    // (this ring, libshout's queue and the socket's unsent bytes together)
    // the stream may hold before it is torn down. Owned like encoder.
    uint8_t* backlog;
    int32_t backlog_size;
    int32_t backlog_bound;
    int32_t backlog_start; // offset of the oldest byte
    int32_t backlog_fill;  // bytes held
    // The lookup of hostname, made by the channel's first open that needs one
    // and kept for good; used by the opener only (start-up, then the
    // reconnection thread) and by the lookup's own thread.
    stream_lookup* lookup;
    // Where the channel's audio goes over UDP (amcast.ini's [mount NAME]
    // udp), null without the key. Set by start-up before the workers start,
    // never changed; sent on by the device's worker only.
    udp_target* udp;
    // The rings of the mixes that carry this channel (amcast.ini's [mix
    // NAME]), chained by next_of_channel; null when none does. Set by
    // start-up before any thread starts, never changed after; the device's
    // worker feeds each one block per block (core/mix.h).
    mix_feed* feeds;
};

// How an idle demodulation worker waits for the chunks of its devices. The
// devices' reader threads add one to chunks after each chunk they publish
// (wake_worker); a worker that found none of its devices ready stores in
// wake_at the count that makes a chunk for each of them since its last look,
// and waits on chunks (word_wait) until the count reaches it, at most a bound.
// The reader whose chunk makes chunks equal wake_at wakes it (word_wake).
// Both sides' accesses are sequentially consistent, so that either the reader
// sees the worker's wake_at or the worker sees the reader's count. Each on a
// line of its own: the readers write it while the worker runs.
struct alignas(64) worker_wake {
    std::atomic<uint32_t> chunks;
    std::atomic<uint32_t> wake_at;
};

struct tuner_device {
    // Raw interleaved unsigned 8-bit I/Q (I first, 127.5 stands for zero).
    // ring[ring_size ..) mirrors bytes 0..4095 of the current lap, so any
    // 4096-byte frame can be read in one piece.
    uint8_t ring[ring_size + mirror_size];
    int32_t read_pos;               // its worker only; multiple of 640 in 0..2,559,360
    std::atomic<int32_t> write_pos; // device thread stores (release), its worker loads (acquire)
    // Bytes stored since the start, published with write_pos (release store,
    // before it). Unlike write_pos it tells a reader one lap behind from one
    // close behind: the reader's own count is read_laps x ring_size + read_pos.
    std::atomic<uint64_t> write_count;
    int32_t read_laps;        // its worker only: times read_pos went back to 0
    uint64_t unreported_loss; // its worker only: bytes skipped since the last overrun line
    int64_t loss_reported_ms; // its worker only: monotonic time of that line; 0 before any
    rtlsdr_dev* dev;          // device thread only; null when the open failed
    int32_t device_index;     // among the attached dongles, from 0
    int32_t center_freq;      // Hz
    int32_t correction;       // Hz, added to each channel's offset when its bin is chosen
    int32_t gain;             // tenths of a decibel, manual
    int32_t channel_count;    // 0..8, or up to 32 with amcast.ini's [device N] channels
    // Complex samples per second: sample_rate for a dongle, amcast.ini's rate
    // for a SoapySDR device (whose channels all take the channel bank).
    int32_t rate_hz = sample_rate;
    // How the samples are held (sample_format) and what one value is
    // multiplied by so that the device's full scale stands where a dongle's
    // 127.5 does: 1 for a dongle's bytes (after the 127.5 is taken off),
    // 127.5 / full scale for a SoapySDR device's. Set by the device thread
    // before its first sample is published (the worker reads them after it
    // loads write_count), never changed after.
    int32_t sample_format = format_cu8;
    float sample_scale = 1.0f;
    // A SoapySDR device in place of a dongle (tuner/soapy_device.h): its
    // amcast.ini section (arguments, rate, gains), null for a dongle. Set by
    // start-up before any thread starts.
    const device_options* soapy = nullptr;
    // A SoapySDR device's ring, in place of ring: soapy_ring_bytes of
    // samples in sample_format (half a second at rate_hz, 8 pieces of
    // soapy_chunk_bytes), no mirror. Made by its device thread at the
    // device's first open, with the format, before the first sample is
    // published; never freed or changed after. Its worker reads them only
    // once it has loaded a write_count above 0. write_pos, write_count,
    // read_pos and read_laps count its bytes as they count ring's.
    uint8_t* soapy_ring = nullptr;
    int32_t soapy_ring_bytes = 0;
    int32_t soapy_chunk_bytes = 0;
    // The device handle start-up opened to ask it for its rates, handed to
    // the device thread for its first open (null when it could not be
    // opened). The device thread's only, once it runs.
    SoapySDRDevice* soapy_handle = nullptr;
    // First of each channel's four FFT bins, 0..2047; -1 for a channel the
    // channel bank serves instead (amcast.ini's modulation or width).
    int32_t bins[max_device_channels];
    // The channels: own_channels, or for a device of more than eight channels
    // a block of channel_count records made by device_channels_allocate at
    // start-up and never freed. Set before any other thread starts, never
    // changed after.
    voice_channel own_channels[max_channels];
    voice_channel* channels = own_channels;
    // The channel bank of a device that has channels on it, made by start-up
    // before the workers start and used by the device's worker only; null for
    // a device whose channels all take the FFT channelizer.
    channel_bank* bank = nullptr;
    // The averaged spectrum the web page shows, made by start-up with
    // amcast.ini's [web] listen for a dongle whose channels the FFT
    // channelizer serves, before the workers start; null otherwise. Its sum
    // is the device's worker's, its mean published as web_spectrum.h says.
    device_spectrum* spectrum = nullptr;
    int32_t envelope_fill; // envelope samples held per channel, 0..1048
    int32_t display_row;   // status row of the next block, 0..11
    // The dongle's USB serial, "" when it has none or it is not known. Set
    // once: before the device thread starts (from the configuration), or by
    // the device thread at the first open that reads one (which, for a dongle
    // missing at start, comes while the other threads run). When set, every
    // open goes by it (rtlsdr_get_index_by_serial), so that a re-plugged
    // dongle that came back under another index is found; else by
    // device_index. Threads other than the device thread read it only after
    // loading serial_known as 1.
    char serial[serial_size];
    // 1 once serial holds the dongle's serial, stored with release order after
    // its bytes; serial is never written again after that. Loaded with
    // acquire by any reader but the device thread.
    std::atomic<int32_t> serial_known;
    // 1 while the dongle is gone: its stream ended or it could not be opened;
    // 0 while it streams. Stored with release order by the device thread (0
    // at the first chunk after it was opened again, 1 when its read has
    // returned) and by the watchdog (1 when it ends a wedged read or its
    // tuning hangs); loaded with acquire by the device's worker and by any
    // reader.
    std::atomic<int32_t> lost;
    // The lost flag as the device's worker last acted on it (closing the
    // channels' streams, drawing their cells). Its worker only.
    int32_t lost_seen;
    // The wake record of the worker that serves the device. Set before the
    // device thread starts, never changed; null where no worker serves the
    // device (nothing to wake).
    worker_wake* wake;
    // 1 once the serial is known not to tell this dongle apart: another
    // attached dongle, or another device's, has it too (factory dongles all
    // leave as 00000001). The dongle is then opened by device_index only.
    // Device thread only (start-up before it starts).
    int32_t serial_shared;
    // The index the dongle was last opened at. Device thread only.
    int32_t open_index;
    // The watchdog's view of the running read (device_thread.h has the rule):
    // read_state says whether dev may be cancelled, last_chunk_ms (monotonic,
    // 0 before the read's first chunk) and read_started_ms when samples last
    // came, wedged that the watchdog ended the read; tuning_since_ms when the
    // tuning calls of this open began, 0 when none run; told_lost what the
    // operator was last told of the device (device_told).
    std::atomic<int32_t> read_state;
    std::atomic<int64_t> tuning_since_ms;
    std::atomic<int32_t> told_lost;
    std::atomic<int64_t> read_started_ms;
    std::atomic<int64_t> last_chunk_ms;
    std::atomic<int32_t> wedged;
};

// The ring's two fences. The writer calls publication_fence before it writes
// a piece, so that no byte of it is seen before the previous piece's
// write_count; the reader calls consumption_fence after reading a frame and
// before it loads write_count again, so that the reads of the frame come
// first. On x86 both only keep the compiler from moving memory accesses
// across them. ThreadSanitizer does not model fences (the ring's lap-over is
// suppressed there anyway), so its builds keep the compiler barrier alone.
inline void publication_fence()
{
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

inline void consumption_fence()
{
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

// The ring's counters take no lock on any target (armhf included).
static_assert(std::atomic<uint64_t>::is_always_lock_free, "64-bit atomics must be lock-free");

// Unread bytes between two offsets of a ring (both 0 .. 2,559,999), taken
// modulo the ring: equal offsets mean an empty ring.
inline int32_t ring_unread(int32_t write_pos, int32_t read_pos)
{
    return write_pos >= read_pos ? write_pos - read_pos : write_pos - read_pos + ring_size;
}

extern tuner_device* device_table; // device_count records, in file order
extern int32_t device_count;       // at least 1 after start-up's checks
extern std::atomic<int32_t> devices_started;
extern int32_t use_avx;    // 1: an 8-wide vector path (x86), as start-up's vector_path is
extern int32_t quiet_mode; // 1: no status screen

// Puts a channel at its start values: output[0..47] = 0.5 (the first samples
// its stream sends), squelch closed and ready with no change in the block,
// carrier and signal level 0.5, noise floor 100, weak count 0, no stream, no
// encoder, no connection object, stream state up with nothing sent and
// nothing told, no socket and an empty backlog (a backlog ring already made
// is kept). Its settings are left as they are.
void channel_reset(voice_channel* channel);

// Puts a device at its start values: every bins entry 0, display_row 0,
// envelope_fill 0, an empty ring (write_pos, write_count, read_pos and
// read_laps 0) and no loss to report. Its settings and channels are left as
// they are.
void device_reset(tuner_device* device);

// Gives device a block of count (9 .. max_device_channels) zeroed channel
// records in place of own_channels, never freed. Start-up only, before the
// device's channels are read. Returns false when the memory cannot be had.
bool device_channels_allocate(tuner_device* device, int32_t count);

// Allocates device_table for count records in one block with 31 spare bytes,
// the table starting at the first 16-byte boundary inside it; the records are
// zeroed. Never freed. Returns false when the memory cannot be had.
bool device_table_allocate(int32_t count);

// Sleeps the calling thread for ms milliseconds (0 or more), the whole time
// even when a signal interrupts it. Every thread that pauses for a time pauses
// here, but for the status writer, which keeps its once-a-second schedule with
// sleep_until (monitor/status_files.cpp); a thread that waits for something
// else (the event log's queue, a status figures reader yielding while a
// block's stores are under way) says so where it waits. Async-signal-safe:
// it calls only nanosleep, which POSIX lists as such, and may leave errno
// changed, so a stop signal's handler that ends the process waits here.
void sleep_ms(int32_t ms);
