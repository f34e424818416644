// squelch and level control: clip pass, per-sample squelch, level control and the history shift.
#include "dsp/squelch.h"

#include "core/operator_settings.h"
#include "core/receiver.h"
#include "dsp/vector_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

void run_channel_block(voice_channel* channel, clip_kernel clip, const float* audio)
{
    float* envelope = channel->envelope;
    // What the level control plays: the envelope itself, or the history beside
    // it that an FM channel's demodulator fills.
    const float* played = audio ? audio : envelope;
    float* output = channel->output;
    const float* clipped = channel->clipped;

    // The thresholds' factors, raised or lowered by the mount's squelch level
    // (s is exactly 1 without one, and 3.0f * 1.0f is 3.0f: the same bits).
    const float s = channel->options ? channel->options->squelch_scale : 1.0f;
    const float k_open = 3.0f * s, k_close = 2.4f * s, k_clip = 4.5f * s;

    // The limit is the floor at the start of the block.
    const float clip_limit = k_clip * channel->noise_floor;
    clip(envelope, channel->clipped, clip_limit);

    float noise_floor = channel->noise_floor;
    float signal_level = channel->signal_level;
    float carrier_level = channel->carrier_level;
    int32_t hold = channel->squelch_hold;
    int32_t weak_count = channel->weak_count;
    char glyph = channel->status_glyph;
    int32_t opened_at = -1, closed_at = -1;

    for (int j = 0; j < block_samples; j++) {
        // 1. Noise floor, every 16 steps, from the previous step's signal level.
        if (j % 16 == 0) {
            float lower = signal_level < noise_floor ? signal_level : noise_floor;
            noise_floor = (lower * 0.03f + noise_floor * 0.97f) + 0.0001f;
        }
        // 2. Signal level from the newest clipped sample.
        signal_level = clipped[carried_samples + j] * 0.01f + signal_level * 0.99f;
        // 3. Squelch, by the state before this step.
        const float open_threshold = k_open * noise_floor;
        if (hold > 0) {
            hold = hold - 1 > 1 ? hold - 1 : 1;
            if (hold == 1 && signal_level > open_threshold) {
                hold = -96;
                glyph = '*';
                if (opened_at < 0)
                    opened_at = j;
                // Prime the carrier on the 48 samples before the newest one.
                for (int n = j; n < j + carried_samples; n++) {
                    if (envelope[n] > open_threshold)
                        carrier_level = carrier_level * 0.98f + envelope[n] * 0.02f;
                }
            }
        } else {
            const float newest = envelope[carried_samples + j];
            if (newest > open_threshold) {
                carrier_level = carrier_level * 0.995f + newest * 0.005f;
                weak_count = 0;
            } else if (weak_count < INT32_MAX) {
                // Saturates: a run this long is already past the close at 36.
                weak_count = weak_count + 1;
            }
            hold = hold + 1 < -1 ? hold + 1 : -1;
            if ((hold == -1 && k_close * noise_floor > signal_level) || weak_count == 36) {
                hold = 96;
                glyph = ' ';
                closed_at = j;
                // Fade the 47 samples computed but not yet sent.
                for (int k = j + 1; k < j + carried_samples; k++)
                    output[k] = output[k - 1] * 0.94f;
            }
        }
        // 4. Audio only while open and past the hold.
        float v = 0.0f;
        if (hold == -1)
            v = (played[j] - carrier_level) / (carrier_level * 2.5f);
        // 5. Store, with the clip guard.
        output[carried_samples + j] = v;
        if (std::fabs(v) > 0.8f) {
            output[carried_samples + j] = v * 0.85f;
            carrier_level = carrier_level * 1.15f;
        }
    }

    channel->noise_floor = noise_floor;
    channel->signal_level = signal_level;
    channel->carrier_level = carrier_level;
    channel->squelch_hold = hold;
    channel->weak_count = weak_count;
    channel->status_glyph = glyph;
    channel->block_opened_at = opened_at;
    channel->block_closed_at = closed_at;
}

void shift_histories(voice_channel* channel, int envelope_fill)
{
    std::memcpy(channel->output, channel->output + block_samples, carried_samples * sizeof(float));
    std::memcpy(channel->envelope, channel->envelope + block_samples,
                static_cast<size_t>(envelope_fill - block_samples) * sizeof(float));
}
