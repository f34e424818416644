// simulated dongle's settings: the librtlsdr calls that only set, report and record.
//
// Each records itself (sim_device.h), refuses a handle that is not an open
// dongle with -1 (or 0 / an unknown tuner where the call returns a value), and
// otherwise keeps or reports the setting in the dongle's record. Only the centre
// frequency reaches the signal generator; the stream is always 2,560,000
// complex samples per second, whatever rate is set.
#include "sim_device.h"
#include "sim_signal.h"

#include <cerrno>
#include <cstring>

// The R820T's gain steps in tenths of a dB.
static const int tuner_gains[] = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157,
                                  166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
                                  372, 386, 402, 421, 434, 439, 445, 480, 496};
static const int tuner_gain_count = sizeof tuner_gains / sizeof tuner_gains[0];

extern "C" {

int rtlsdr_set_xtal_freq(rtlsdr_dev_t* dev, uint32_t rtl_freq, uint32_t tuner_freq)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_xtal_freq dongle=%d rtl_freq=%u tuner_freq=%u", index_of(d), rtl_freq,
           tuner_freq);
    if (!d)
        return -1;
    d->rtl_xtal = rtl_freq;
    d->tuner_xtal = tuner_freq;
    return 0;
}

int rtlsdr_get_xtal_freq(rtlsdr_dev_t* dev, uint32_t* rtl_freq, uint32_t* tuner_freq)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_xtal_freq dongle=%d", index_of(d));
    if (!d)
        return -1;
    if (rtl_freq)
        *rtl_freq = d->rtl_xtal;
    if (tuner_freq)
        *tuner_freq = d->tuner_xtal;
    return 0;
}

int rtlsdr_write_eeprom(rtlsdr_dev_t* dev, uint8_t* data, uint8_t offset, uint16_t len)
{
    (void)data;
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_write_eeprom dongle=%d offset=%u len=%u", index_of(d), offset, len);
    return d ? -3 : -1; // -3: no EEPROM
}

int rtlsdr_read_eeprom(rtlsdr_dev_t* dev, uint8_t* data, uint8_t offset, uint16_t len)
{
    (void)data;
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_read_eeprom dongle=%d offset=%u len=%u", index_of(d), offset, len);
    return d ? -3 : -1;
}

int rtlsdr_set_center_freq(rtlsdr_dev_t* dev, uint32_t freq)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_center_freq dongle=%d freq=%u", index_of(d), freq);
    if (!d)
        return -1;
    tuning_hang_wait(d);
    std::lock_guard<std::mutex> hold(d->lock);
    d->center_freq = freq;
    generator_tune(d->generator, freq);
    return 0;
}

uint32_t rtlsdr_get_center_freq(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_center_freq dongle=%d", index_of(d));
    return d ? d->center_freq : 0;
}

int rtlsdr_set_freq_correction(rtlsdr_dev_t* dev, int ppm)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_freq_correction dongle=%d ppm=%d", index_of(d), ppm);
    if (!d)
        return -1;
    d->ppm = ppm;
    return 0;
}

int rtlsdr_get_freq_correction(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_freq_correction dongle=%d", index_of(d));
    return d ? d->ppm : 0;
}

enum rtlsdr_tuner rtlsdr_get_tuner_type(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_tuner_type dongle=%d", index_of(d));
    return d ? RTLSDR_TUNER_R820T : RTLSDR_TUNER_UNKNOWN;
}

int rtlsdr_get_tuner_gains(rtlsdr_dev_t* dev, int* gains)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_tuner_gains dongle=%d", index_of(d));
    if (!d)
        return -1;
    if (gains)
        std::memcpy(gains, tuner_gains, sizeof tuner_gains);
    return tuner_gain_count;
}

int rtlsdr_set_tuner_gain(rtlsdr_dev_t* dev, int gain)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_tuner_gain dongle=%d gain=%d", index_of(d), gain);
    if (!d)
        return -1;
    d->gain = gain;
    return 0;
}

int rtlsdr_set_tuner_bandwidth(rtlsdr_dev_t* dev, uint32_t bw)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_tuner_bandwidth dongle=%d bw=%u", index_of(d), bw);
    return d ? 0 : -1;
}

int rtlsdr_get_tuner_gain(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_tuner_gain dongle=%d", index_of(d));
    return d ? d->gain : 0;
}

int rtlsdr_set_tuner_if_gain(rtlsdr_dev_t* dev, int stage, int gain)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_tuner_if_gain dongle=%d stage=%d gain=%d", index_of(d), stage, gain);
    return d ? 0 : -1;
}

int rtlsdr_set_tuner_gain_mode(rtlsdr_dev_t* dev, int manual)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_tuner_gain_mode dongle=%d manual=%d", index_of(d), manual);
    if (!d)
        return -1;
    d->gain_mode = manual;
    return 0;
}

int rtlsdr_set_sample_rate(rtlsdr_dev_t* dev, uint32_t rate)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_sample_rate dongle=%d rate=%u", index_of(d), rate);
    if (!d)
        return -1;
    // The rates the RTL2832U accepts; the stream itself is always 2,560,000.
    if (rate <= 225000 || rate > 3200000 || (rate > 300000 && rate <= 900000))
        return -EINVAL;
    d->sample_rate = rate;
    return 0;
}

uint32_t rtlsdr_get_sample_rate(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_sample_rate dongle=%d", index_of(d));
    return d ? d->sample_rate : 0;
}

int rtlsdr_set_testmode(rtlsdr_dev_t* dev, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_testmode dongle=%d on=%d", index_of(d), on);
    return d ? 0 : -1;
}

int rtlsdr_set_agc_mode(rtlsdr_dev_t* dev, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_agc_mode dongle=%d on=%d", index_of(d), on);
    if (!d)
        return -1;
    d->agc = on;
    return 0;
}

int rtlsdr_set_direct_sampling(rtlsdr_dev_t* dev, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_direct_sampling dongle=%d on=%d", index_of(d), on);
    if (!d)
        return -1;
    d->direct = on;
    return 0;
}

int rtlsdr_get_direct_sampling(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_direct_sampling dongle=%d", index_of(d));
    return d ? d->direct : -1;
}

int rtlsdr_set_offset_tuning(rtlsdr_dev_t* dev, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_offset_tuning dongle=%d on=%d", index_of(d), on);
    if (!d)
        return -1;
    d->offset_tuning = on;
    return 0;
}

int rtlsdr_get_offset_tuning(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_offset_tuning dongle=%d", index_of(d));
    return d ? d->offset_tuning : -1;
}

int rtlsdr_reset_buffer(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_reset_buffer dongle=%d", index_of(d));
    return d ? 0 : -1;
}

int rtlsdr_set_bias_tee(rtlsdr_dev_t* dev, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_bias_tee dongle=%d on=%d", index_of(d), on);
    return d ? 0 : -1;
}

int rtlsdr_set_bias_tee_gpio(rtlsdr_dev_t* dev, int gpio, int on)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_set_bias_tee_gpio dongle=%d gpio=%d on=%d", index_of(d), gpio, on);
    return d ? 0 : -1;
}

} // extern "C"
