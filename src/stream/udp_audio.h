// UDP audio: a channel's output as raw PCM datagrams, for a program that
// wants the audio without MP3 or Icecast.
//
// amcast.ini's [mount NAME] udp = HOST:PORT sends the channel's output[0..999]
// of every block (what its encoder takes) as one datagram of 1000 samples of
// signed 16-bit little-endian mono PCM at 8000 Hz: 2000 bytes, 125 ms, nothing
// else in it (the squelch's silence is sent too: one datagram every 125 ms
// for as long as the receiver runs, whether the channel's stream is up or
// not). A sample is its float value times 32767, rounded to the nearest, and
// clipped to -32768 .. 32767.
//
// HOST is an address, never a name (a lookup could hold start-up, or a
// worker): an IPv4 one (127.0.0.1:7355, 239.1.2.3:7355) or an IPv6 one in
// brackets ([::1]:7355); PORT 1 .. 65535. Anything else is refused by the
// reader of amcast.ini, and an address the system refuses a socket for (a
// broadcast address, a family the host lacks) by start-up
// (udp_open_channels), each with one line naming amcast.ini, the line and
// the key, before any stream logs in.
//
// Each target has a datagram socket of its own, made at start-up,
// non-blocking and connected to the address (so that an ICMP error the
// address sends back is seen, at the next send), never closed. udp_send_block
// makes one send with MSG_DONTWAIT and never waits: a datagram the socket does
// not take (its buffer full, an ICMP error such as port unreachable, no route)
// is dropped and counted (udp_target's dropped, in the status files), and each
// reason is told once (an event line, again only for another reason).
// Sending is the device's worker's for a channel; any thread may send for a
// target of its own (a mix), one thread per target at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct udp_target;

constexpr int udp_block_samples = 1000;                   // samples per datagram, 125 ms
constexpr int udp_datagram_bytes = 2 * udp_block_samples; // 16-bit samples

// A parsed HOST:PORT.
struct udp_address {
    sockaddr_storage address;
    socklen_t size;
};

// Parses "A.B.C.D:PORT" or "[IPV6]:PORT" into out. False with why (what is
// wrong, for the message after "[mount NAME] udp: ") when text is neither, or
// names a host instead of an address.
bool udp_address_parse(const char* text, udp_address* out, char* why, size_t why_size);

// Makes target's socket for address text (parsed as udp_address_parse does)
// and connects it; feed names what is sent, for messages. False with why
// when the text does not parse or the system refuses the socket or the
// address.
bool udp_target_open(udp_target* target, const char* text, const char* feed, char* why,
                     size_t why_size);

// Start-up, after amcast.ini and the mixes are made and before the workers
// start: a target for each channel whose mount has udp, and for each mix with
// udp (sent by the mix's thread). False with the one-line message
// "amcast.ini:LINE: [mount NAME] udp: ..." ([mix NAME] for a mix) when one
// cannot be made.
bool udp_open_channels(char* message, size_t message_size);

// The 16-bit little-endian datagram of 1000 float samples (full scale +-1).
void udp_block_bytes(const float* samples, uint8_t* datagram);

// Sends one block of 1000 float samples to target; never waits. Counts the
// datagram sent or dropped, and tells a new reason for a drop once.
void udp_send_block(udp_target* target, const float* samples);
