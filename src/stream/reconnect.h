// reconnection thread: every 10 s re-opens the channels that have no stream.
//
// The one retry mechanism of the receiver. Started once, detached, after
// start-up has filled every record; never joined, never stopped. It reads
// device_count, device_table, each device's channel_count and each channel's
// connection settings (all constant by then), and acts on a channel only
// while its stream is null (loaded with acquire), through stream_open, which
// stores stream last. It never touches a channel whose stream is set.
// A scan opens channels one after another in device and channel order; the
// next scan begins 10 s after the previous one ended. Failed opens are retried
// every scan without limit; the operator is told once per reason
// (channel_stream.h). The channels of a device whose dongle is lost are not
// opened (their mounts stay closed, told "dongle lost") until it is back.
// The mixes (core/mix.h) are opened after the channels, each as a channel
// is; a channel of stream = no never is.
// Every open is bounded (stream_open_bound_ms), so one scan lasts at most
// that long for each channel it opens.
#pragma once

constexpr int reconnect_sleep_ms = 10000; // between the end of one scan and the next

// Thread routine; the argument is ignored (start-up passes null). Never returns.
void reconnect_thread(void* unused);
