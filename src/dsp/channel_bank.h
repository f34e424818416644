// channel bank: an overlap-save filter bank that cuts any channel of a device's band.
#pragma once

#include <cstdint>

// The filter widths a bank channel takes (amcast.ini's width, Hz): the band
// its filter passes flat, centred on the channel's frequency.
constexpr int32_t bank_width_min_hz = 3000;
constexpr int32_t bank_width_max_hz = 10000;
constexpr int32_t bank_nfm_width_hz = 10000; // an NFM channel without a width
// How far past the edge of its width a channel's filter reaches before it is
// 80 dB down: a channel reaches |offset| + width / 2 + this from the centre,
// which must stay within the band the dongle samples (+-1,280,000 Hz).
constexpr int32_t bank_transition_hz = 3000;
