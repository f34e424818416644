// descriptor budget: the file descriptors a configuration holds at once,
// against libshout's ceiling and the process's open-file limit.
//
// Start-up only (the main thread, once amcast.ini is read and before the
// first stream logs in). Two ceilings bind:
//   - libshout watches its sockets with select(), whose fd_set holds only
//     descriptors below FD_SETSIZE (1024): the C library's checked FD_SET
//     ends the process on any socket numbered 1024 or more. The kernel gives
//     every new descriptor the lowest number free, so while at most N
//     descriptors are open at once every one of them is numbered below N: a
//     configuration whose count stays at or below stream_socket_ceiling keeps
//     every socket libshout sees below FD_SETSIZE, in whatever order the
//     descriptors came. (A socket that would still come out above, because a
//     device's library keeps more than its estimate, fails its own open:
//     channel_stream.h.)
//   - RLIMIT_NOFILE: no descriptor is numbered at or above the soft limit,
//     which start-up first raises to the hard one (descriptors_raise_limit).
// The count, descriptors_needed, is held at once at most:
//   the descriptors open when counted (standard streams, config.txt, any a
//     parent left open: measured, descriptors_open_now)
//   + one socket per channel's connection (plain or TLS; libshout's first
//     connection of a login is closed before the second is made)
//   + one file per channel with [record] dir (two with split = both: the
//     hour's and the transmission's), and two folders while the recorder
//     removes old days (keep_days)
//   + one socket per channel with [mount NAME] udp
//   + descriptors_per_device per device: an estimate for a dongle's own,
//     librtlsdr's libusb context (its event and timer descriptors) and the
//     dongle's usbfs file; a SoapySDR device is counted the same
//   + descriptors_usb_shared once with any dongle: libusb's hot-plug monitor
//   + descriptors_transient: what an open in progress holds beside its
//     socket (a name lookup's socket and resolver file, a TLS authority file,
//     a mount probe's socket), the status files' write in progress, the
//     wisdom file and a transmission's index file, each for a moment only
//   + descriptors_web with [web] listen: the server's listening socket, its
//     wake-up descriptor and its connections (web_connection_limit).
// The event log writes to standard error and holds nothing of its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t descriptors_per_device = 3; // librtlsdr's libusb context (2), its usbfs file
constexpr int32_t descriptors_usb_shared = 3; // libusb's hot-plug monitor, once per process
constexpr int32_t descriptors_open_extra = 2; // an open's lookup, authority file or mount probe
constexpr int32_t descriptors_old_days = 2;   // the recorder's mount folder and day folder
constexpr int32_t descriptors_web = 18;       // [web]: listening socket, wake-up, 16 connections
constexpr int32_t descriptors_unmeasured = 3; // the standard streams, when /proc cannot be read

// What the configuration opens: the figures descriptors_needed counts.
struct descriptor_plan {
    int32_t open_at_count; // descriptors open when counted
    int32_t dongles;       // rtl-sdr devices of config.txt
    int32_t soapy_devices; // devices amcast.ini makes SoapySDR ones
    int32_t channels;      // every device's channels: one stream each
    bool recording;        // [record] dir: a file per channel
    bool keep_days;        // [record] keep_days: old days are removed
    bool status_files;     // [status] json or prometheus
    bool wisdom;           // [fft] wisdom
    bool web;              // [web] listen
    bool split_both;       // [record] split = both: two files per channel
    bool transmissions;    // [record] split = transmission or both: an index file in passing
    int32_t udp_targets;   // channels with [mount NAME] udp: a socket each
};

// The count, by what holds the descriptors; total is their sum.
struct descriptor_count {
    int32_t at_count;   // open when counted
    int32_t streams;    // sockets
    int32_t recordings; // recording files and the removal's folders
    int32_t devices;    // the devices' own and libusb's shared ones
    int32_t transient;  // held for a moment: opens, status files, wisdom
    int32_t total;
};

descriptor_count descriptors_needed(const descriptor_plan* plan);

// Whether count fits under both ceilings, libshout's stream_socket_ceiling
// and limit (the soft RLIMIT_NOFILE; INT64_MAX when unlimited). When not,
// message holds one line naming the count and the ceiling it passes (the
// lower one when it passes both) and how to split the configuration.
bool descriptors_fit(const descriptor_count* count, int64_t limit, char* message, size_t size);

// Raises the soft RLIMIT_NOFILE to the hard one. Returns the soft limit in
// effect afterwards (the old one when it cannot be raised; INT64_MAX when
// unlimited).
int64_t descriptors_raise_limit();

// The descriptors this process has open now, from /proc/self/fd;
// descriptors_unmeasured when that cannot be read.
int32_t descriptors_open_now();
