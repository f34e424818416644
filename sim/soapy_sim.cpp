// simulated SoapySDR device: the "amcastsim" module, the scenario's SoapySDR devices.
//
// A SoapySDR module (loaded by SoapySDR from SOAPY_SDR_PLUGIN_PATH, as the
// build puts it alone in <build>/sim/soapy/) registered under the driver name
// amcastsim. It plays the devices of the scenario file named by
// AMCAST_SIM_SCENARIO (sim_scenario.h: soapy_devices, soapy_device ...; the
// same file the simulated dongle reads), the default scenario (no SoapySDR
// device) without it. The scenario is read at the module's first find or make;
// one that does not read ends the process with status 2 and a line on standard
// error, as the simulated dongle does. Unplug and wedge times count from that
// first call. This is the one place of the project with SoapySDR's classes and
// exceptions: SoapySDR's C API turns an exception into an error code and
// SoapySDRDevice_lastError().
//
// find(args): one result per attached SoapySDR device not unplugged at the
// moment, {driver=amcastsim, serial=S, label="amcast simulated device I"},
// only the one of args' serial when it has one.
// make(args): the device of args' serial, else the first one plugged in;
// refused with "amcastsim: no device with serial S" (none such, or it is
// unplugged; "amcastsim: no device" without a serial), "amcastsim: device S
// cannot be opened" (fail_open) or "amcastsim: device S is open already".
//
// A device has one receive channel and no transmit channel:
//   sample rates     its rates (each a Range(r, r)) and rate_ranges; a rate not
//                    offered (or not whole Hz) is refused, "amcastsim: sample
//                    rate R not offered"; after make the first of its rates,
//                    else the first range's minimum;
//   frequency        overall, or the one element "RF"; range 0..1e10 Hz; the
//                    centre the signals are mixed against (fc, sim_signal.h);
//   gains            its gain elements, each 0..45 dB step 1, overall 0..45
//                    times their count; an overall gain is clamped to that and
//                    spread over the elements in order, each taking as much as
//                    it can (as SoapySDR's default does); it reports their sum;
//                    the gain mode (AGC) is recorded; gains change no sample;
//   stream formats   the native one first (fullScale CS16 32768, CF32 1.0, CU8
//                    128), then CS16 and CF32 where not native; another is
//                    refused ("amcastsim: format F not offered"), as are a
//                    second stream, a channel other than 0 and transmitting.
// Values (sim_signal.h) from x, raw-byte units as a dongle's: CU8 a dongle's
// bytes; CS16 round(x * 32768 / 127.5) clamped; CF32 x / 127.5. The stream is
// a function of the device, its rate and frequency and the sample index since
// activateStream (the first of a read is at timeNs = index * 1e9 / rate, with
// SOAPY_SDR_HAS_TIME), never of how reads are cut; a rate or frequency set
// while it runs counts from the next read. With replay SECONDS, sample n is
// sample n mod round(SECONDS * rate) (at least 1), and those first samples are
// made once, in the stream's format, at activateStream (before the pace
// starts) and copied from then on, as the simulated dongle's replay is: the
// device's thread then spends a memory copy a read instead of the generator's
// work (a new rate, frequency or format makes them again, at the next read).
// They take rate x SECONDS x 2, 4 or 8 bytes (CU8, CS16, CF32): 80 MB for 2 s
// of CS16 at 10 Msps.
//
// readStream returns min(numElems, 65536) elements (getStreamMTU), paced by
// absolute deadlines: element k since the pace's start (activateStream, a new
// rate, the end of a wedge) is due k / (rate * speed) seconds after it, speed
// the scenario's (0 delivers at once). A read whose last element is not due
// within timeoutUs waits the timeout and returns those due by then, or
// SOAPY_SDR_TIMEOUT if none are. Not activated, it waits the timeout and
// returns SOAPY_SDR_TIMEOUT. While the device is wedged a read waits its
// timeout and returns SOAPY_SDR_TIMEOUT with no samples; deliveries go on,
// paced afresh, after the wedge. Once the device has been unplugged since make,
// every read returns SOAPY_SDR_STREAM_ERROR at once (a running one within 20
// ms), even after it is plugged in again: the handle is gone, as a USB
// device's is; a new make opens it again.
//
// AMCAST_SOAPY_CALLS names the call record: one line per call, appended with
// one write each (so lines of several threads never mix). Frequencies, rates
// and bandwidths in whole Hz, gains with one decimal, S the device's serial:
//   find -> 2                        find serial=S -> 1   (results returned)
//   make serial=S -> opened          (or: no such device, cannot be opened,
//                                    open already; "make serial= -> no such
//                                    device" when none is given or plugged in)
//   unmake serial=S
//   setSampleRate 6000000 serial=S   (refused: ... serial=S -> not offered)
//   setFrequency 124000000 serial=S  setFrequency RF 124000000 serial=S
//   setGainMode 1 serial=S           (1 automatic, 0 manual)
//   setGain 28.0 serial=S            setGain LNA 10.0 serial=S
//   setBandwidth 0 serial=S          setFrequencyCorrection 1.50 serial=S
//   setAntenna RX serial=S
//   setupStream CS16 serial=S        (refused: ... serial=S -> refused)
//   activateStream serial=S          deactivateStream serial=S
//   closeStream serial=S
// readStream and the calls that only report are not recorded.
#include "call_record.h"
#include "sim_scenario.h"
#include "sim_signal.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Version.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t stream_mtu = 65536;      // elements a read returns at most
const int64_t slice_ns = 20000000;    // a waiting read looks at the unplug lines this often
const double frequency_max_hz = 1e10; // as the scenario's signals

struct module_state {
    sim_scenario scenario;
    int calls_fd = -1;
    int64_t start_ns = 0;          // the module's first call, for unplug and wedge times
    std::mutex lock;               // open
    bool open[sim_max_soapy] = {}; // a device made and not yet unmade
};

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void sim_fatal(const std::string& why)
{
    std::fprintf(stderr, "amcastsim: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(2);
}

module_state* state_make()
{
    module_state* s = new module_state;
    std::string error;
    const char* path = std::getenv("AMCAST_SIM_SCENARIO");
    if (path && *path) {
        if (!scenario_load(path, &s->scenario, &error))
            sim_fatal(error);
    } else {
        scenario_default(&s->scenario);
    }
    const char* calls = std::getenv("AMCAST_SOAPY_CALLS");
    if (calls && *calls) {
        s->calls_fd = call_record_open(calls);
        if (s->calls_fd < 0)
            sim_fatal(std::string("cannot open the call record ") + calls);
    }
    s->start_ns = now_ns();
    return s;
}

module_state* state()
{
    static module_state* s = state_make();
    return s;
}

// Appends one line (format, then a line break) to the call record in one write.
__attribute__((format(printf, 1, 2))) void record(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    call_record_line(state()->calls_fd, format, args);
    va_end(args);
}

double sim_seconds()
{
    return static_cast<double>(now_ns() - state()->start_ns) / 1e9;
}

const sim_soapy_setup& setup_of(int index)
{
    return state()->scenario.soapy[index];
}

bool unplugged(int index)
{
    double t = sim_seconds();
    for (const sim_unplug& u : setup_of(index).lines.unplugs)
        if (t >= u.at_s && (u.back_s < 0 || t < u.back_s))
            return true;
    return false;
}

// Whether the device has been pulled out since opened_s (it was plugged in then).
bool unplugged_since(int index, double opened_s)
{
    double t = sim_seconds();
    for (const sim_unplug& u : setup_of(index).lines.unplugs)
        if (u.at_s > opened_s && u.at_s <= t)
            return true;
    return false;
}

bool wedged(int index)
{
    double t = sim_seconds();
    for (const sim_wedge& w : setup_of(index).lines.wedges)
        if (t >= w.at_s && (w.until_s < 0 || t < w.until_s))
            return true;
    return false;
}

SoapySDR::KwargsList find_devices(const SoapySDR::Kwargs& args)
{
    module_state* s = state();
    auto wanted = args.find("serial");
    SoapySDR::KwargsList found;
    for (int i = 0; i < s->scenario.soapy_count; i++) {
        std::string serial = scenario_soapy_serial(s->scenario, i);
        if (unplugged(i) || (wanted != args.end() && wanted->second != serial))
            continue;
        SoapySDR::Kwargs result;
        result["driver"] = "amcastsim";
        result["serial"] = serial;
        result["label"] = "amcast simulated device " + std::to_string(i);
        found.push_back(result);
    }
    if (wanted != args.end())
        record("find serial=%s -> %zu", wanted->second.c_str(), found.size());
    else
        record("find -> %zu", found.size());
    return found;
}

// One stream: what setupStream returned, behind SoapySDR's opaque handle.
struct sim_stream {
    sim_format format;
    bool active = false;
    int64_t position = 0;      // samples delivered since activateStream
    int64_t pace_start_ns = 0; // the pace's start ...
    int64_t pace_base = 0;     // ... and the position then
    int64_t rate_hz = 0;       // the rate the pace runs at
    bool was_wedged = false;   // the last read found the device wedged
};

class soapy_sim_device : public SoapySDR::Device {
public:
    soapy_sim_device(int index, const std::string& serial) : index_(index), serial_(serial)
    {
        const sim_soapy_setup& setup = setup_of(index);
        rate_hz_ = !setup.rates.empty() ? setup.rates[0] : setup.ranges[0].min_hz;
        gains_db_.assign(setup.gains.size(), 0.0);
        opened_s_ = sim_seconds();
        generator_ = std::make_unique<sim_generator>();
        generator_init(generator_.get(), &state()->scenario, sim_soapy_device(index), rate_hz_);
    }

    ~soapy_sim_device() override
    {
        record("unmake serial=%s", serial_.c_str());
        module_state* s = state();
        std::lock_guard<std::mutex> hold(s->lock);
        s->open[index_] = false;
    }

    std::string getDriverKey() const override
    {
        return "amcastsim";
    }

    std::string getHardwareKey() const override
    {
        return "amcastsim";
    }

    SoapySDR::Kwargs getHardwareInfo() const override
    {
        return {{"serial", serial_}, {"index", std::to_string(index_)}};
    }

    size_t getNumChannels(const int direction) const override
    {
        return direction == SOAPY_SDR_RX ? 1 : 0;
    }

    bool getFullDuplex(const int, const size_t) const override
    {
        return false;
    }

    // Antenna: one, "RX".

    std::vector<std::string> listAntennas(const int, const size_t) const override
    {
        return {"RX"};
    }

    void setAntenna(const int, const size_t, const std::string& name) override
    {
        record("setAntenna %s serial=%s", name.c_str(), serial_.c_str());
        if (name != "RX")
            throw std::runtime_error("amcastsim: no antenna " + name);
    }

    std::string getAntenna(const int, const size_t) const override
    {
        return "RX";
    }

    // Stream formats.

    std::vector<std::string> getStreamFormats(const int, const size_t) const override
    {
        sim_format native = setup_of(index_).native;
        std::vector<std::string> formats = {scenario_format_name(native)};
        for (sim_format f : {sim_cs16, sim_cf32})
            if (f != native)
                formats.push_back(scenario_format_name(f));
        return formats;
    }

    std::string getNativeStreamFormat(const int, const size_t, double& fullScale) const override
    {
        sim_format native = setup_of(index_).native;
        fullScale = native == sim_cs16 ? 32768.0 : native == sim_cu8 ? 128.0 : 1.0;
        return scenario_format_name(native);
    }

    SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                  const std::vector<size_t>& channels,
                                  const SoapySDR::Kwargs&) override
    {
        std::vector<std::string> offered = getStreamFormats(direction, 0);
        bool known = std::find(offered.begin(), offered.end(), format) != offered.end();
        bool channel_ok = channels.empty() || (channels.size() == 1 && channels[0] == 0);
        std::lock_guard<std::mutex> hold(lock_);
        if (direction != SOAPY_SDR_RX || !known || !channel_ok || stream_) {
            record("setupStream %s serial=%s -> refused", format.c_str(), serial_.c_str());
            if (direction != SOAPY_SDR_RX)
                throw std::runtime_error("amcastsim: receive only");
            if (!known)
                throw std::runtime_error("amcastsim: format " + format + " not offered");
            if (!channel_ok)
                throw std::runtime_error("amcastsim: one channel, 0");
            throw std::runtime_error("amcastsim: a stream is set up already");
        }
        record("setupStream %s serial=%s", format.c_str(), serial_.c_str());
        stream_ = std::make_unique<sim_stream>();
        stream_->format = format == SOAPY_SDR_CF32  ? sim_cf32
                          : format == SOAPY_SDR_CU8 ? sim_cu8
                                                    : sim_cs16;
        return reinterpret_cast<SoapySDR::Stream*>(stream_.get());
    }

    void closeStream(SoapySDR::Stream* handle) override
    {
        record("closeStream serial=%s", serial_.c_str());
        std::lock_guard<std::mutex> hold(lock_);
        if (stream_of(handle))
            stream_.reset();
    }

    size_t getStreamMTU(SoapySDR::Stream*) const override
    {
        return stream_mtu;
    }

    int activateStream(SoapySDR::Stream* handle, const int, const long long, const size_t) override
    {
        record("activateStream serial=%s", serial_.c_str());
        std::lock_guard<std::mutex> hold(lock_);
        sim_stream* st = stream_of(handle);
        if (!st)
            return SOAPY_SDR_STREAM_ERROR;
        st->active = true;
        st->position = 0;
        make_replay(st->format);
        st->pace_start_ns = now_ns();
        st->pace_base = 0;
        st->rate_hz = rate_hz_;
        st->was_wedged = false;
        return 0;
    }

    int deactivateStream(SoapySDR::Stream* handle, const int, const long long) override
    {
        record("deactivateStream serial=%s", serial_.c_str());
        std::lock_guard<std::mutex> hold(lock_);
        sim_stream* st = stream_of(handle);
        if (!st)
            return SOAPY_SDR_STREAM_ERROR;
        st->active = false;
        return 0;
    }

    int readStream(SoapySDR::Stream* handle, void* const* buffs, const size_t numElems, int& flags,
                   long long& timeNs, const long timeoutUs) override
    {
        flags = 0;
        timeNs = 0;
        int64_t timeout_end = now_ns() + static_cast<int64_t>(timeoutUs) * 1000;
        std::unique_lock<std::mutex> hold(lock_);
        sim_stream* st = stream_of(handle);
        if (!st || !st->active) {
            hold.unlock();
            return wait_until(timeout_end) ? SOAPY_SDR_TIMEOUT : SOAPY_SDR_STREAM_ERROR;
        }
        if (unplugged_since(index_, opened_s_))
            return SOAPY_SDR_STREAM_ERROR;
        if (wedged(index_)) {
            st->was_wedged = true;
            hold.unlock();
            return wait_until(timeout_end) ? SOAPY_SDR_TIMEOUT : SOAPY_SDR_STREAM_ERROR;
        }
        int64_t want = static_cast<int64_t>(std::min(numElems, stream_mtu));
        if (want == 0 || !buffs || !buffs[0])
            return 0;
        if (st->was_wedged || st->rate_hz != rate_hz_) {
            // Paced afresh after a wedge and at a new rate.
            st->was_wedged = false;
            st->rate_hz = rate_hz_;
            st->pace_start_ns = now_ns();
            st->pace_base = st->position;
        }
        double speed = state()->scenario.speed;
        if (speed > 0) {
            double per_ns = static_cast<double>(st->rate_hz) * speed / 1e9;
            int64_t start = st->pace_start_ns;
            int64_t ahead = st->position - st->pace_base; // elements since the pace's start
            int64_t due = start + static_cast<int64_t>(static_cast<double>(ahead + want) / per_ns);
            hold.unlock();
            if (due > timeout_end) {
                if (!wait_until(timeout_end))
                    return SOAPY_SDR_STREAM_ERROR;
                int64_t by_then =
                    static_cast<int64_t>(static_cast<double>(timeout_end - start) * per_ns);
                if (by_then - ahead <= 0)
                    return SOAPY_SDR_TIMEOUT;
                want = std::min(want, by_then - ahead);
            } else if (!wait_until(due)) {
                return SOAPY_SDR_STREAM_ERROR;
            }
            hold.lock();
            if (stream_of(handle) != st || !st->active)
                return SOAPY_SDR_TIMEOUT;
        }
        timeNs = static_cast<long long>(static_cast<double>(st->position) * 1e9 /
                                        static_cast<double>(rate_hz_));
        flags = SOAPY_SDR_HAS_TIME;
        produce(st, buffs[0], want);
        st->position += want;
        return static_cast<int>(want);
    }

    // Sample rates.

    std::vector<double> listSampleRates(const int, const size_t) const override
    {
        const sim_soapy_setup& setup = setup_of(index_);
        std::vector<double> rates;
        for (int64_t r : setup.rates)
            rates.push_back(static_cast<double>(r));
        for (const sim_rate_range& r : setup.ranges) {
            rates.push_back(static_cast<double>(r.min_hz));
            if (r.max_hz != r.min_hz)
                rates.push_back(static_cast<double>(r.max_hz));
        }
        return rates;
    }

    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override
    {
        const sim_soapy_setup& setup = setup_of(index_);
        SoapySDR::RangeList ranges;
        for (int64_t r : setup.rates)
            ranges.emplace_back(static_cast<double>(r), static_cast<double>(r));
        for (const sim_rate_range& r : setup.ranges)
            ranges.emplace_back(static_cast<double>(r.min_hz), static_cast<double>(r.max_hz));
        return ranges;
    }

    void setSampleRate(const int, const size_t, const double rate) override
    {
        double whole = std::round(rate);
        bool offered =
            std::fabs(rate - whole) < 1e-6 && whole >= 1 &&
            whole <= static_cast<double>(sim_max_rate_hz) &&
            scenario_soapy_offers(state()->scenario, index_, static_cast<int64_t>(whole));
        if (!offered) {
            record("setSampleRate %.0f serial=%s -> not offered", rate, serial_.c_str());
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", rate);
            throw std::runtime_error(std::string("amcastsim: sample rate ") + text +
                                     " not offered");
        }
        record("setSampleRate %.0f serial=%s", rate, serial_.c_str());
        std::lock_guard<std::mutex> hold(lock_);
        rate_hz_ = static_cast<int64_t>(whole);
        generator_init(generator_.get(), &state()->scenario, sim_soapy_device(index_), rate_hz_);
        generator_tune(generator_.get(), center_hz_);
    }

    double getSampleRate(const int, const size_t) const override
    {
        return static_cast<double>(rate_hz_);
    }

    // Frequency: overall, or its one element "RF".

    std::vector<std::string> listFrequencies(const int, const size_t) const override
    {
        return {"RF"};
    }

    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(0, frequency_max_hz)};
    }

    SoapySDR::RangeList getFrequencyRange(const int, const size_t,
                                          const std::string&) const override
    {
        return {SoapySDR::Range(0, frequency_max_hz)};
    }

    void setFrequency(const int, const size_t, const double frequency,
                      const SoapySDR::Kwargs&) override
    {
        record("setFrequency %.0f serial=%s", frequency, serial_.c_str());
        tune(frequency);
    }

    void setFrequency(const int, const size_t, const std::string& name, const double frequency,
                      const SoapySDR::Kwargs&) override
    {
        record("setFrequency %s %.0f serial=%s", name.c_str(), frequency, serial_.c_str());
        if (name != "RF")
            throw std::runtime_error("amcastsim: no frequency element " + name);
        tune(frequency);
    }

    double getFrequency(const int, const size_t) const override
    {
        return center_hz_;
    }

    double getFrequency(const int, const size_t, const std::string&) const override
    {
        return center_hz_;
    }

    bool hasFrequencyCorrection(const int, const size_t) const override
    {
        return true;
    }

    void setFrequencyCorrection(const int, const size_t, const double value) override
    {
        record("setFrequencyCorrection %.2f serial=%s", value, serial_.c_str());
        correction_ppm_ = value;
    }

    double getFrequencyCorrection(const int, const size_t) const override
    {
        return correction_ppm_;
    }

    // Bandwidth: recorded and reported only.

    void setBandwidth(const int, const size_t, const double bw) override
    {
        record("setBandwidth %.0f serial=%s", bw, serial_.c_str());
        bandwidth_hz_ = bw;
    }

    double getBandwidth(const int, const size_t) const override
    {
        return bandwidth_hz_;
    }

    // Gains.

    std::vector<std::string> listGains(const int, const size_t) const override
    {
        return setup_of(index_).gains;
    }

    bool hasGainMode(const int, const size_t) const override
    {
        return true;
    }

    void setGainMode(const int, const size_t, const bool automatic) override
    {
        record("setGainMode %d serial=%s", automatic ? 1 : 0, serial_.c_str());
        gain_mode_ = automatic;
    }

    bool getGainMode(const int, const size_t) const override
    {
        return gain_mode_;
    }

    void setGain(const int, const size_t, const double value) override
    {
        record("setGain %.1f serial=%s", value, serial_.c_str());
        double left = std::max(0.0, value);
        for (double& g : gains_db_) {
            g = std::min(left, sim_gain_max_db);
            left -= g;
        }
    }

    void setGain(const int, const size_t, const std::string& name, const double value) override
    {
        record("setGain %s %.1f serial=%s", name.c_str(), value, serial_.c_str());
        gains_db_[element(name)] = std::min(std::max(value, 0.0), sim_gain_max_db);
    }

    double getGain(const int, const size_t) const override
    {
        double sum = 0;
        for (double g : gains_db_)
            sum += g;
        return sum;
    }

    double getGain(const int, const size_t, const std::string& name) const override
    {
        return gains_db_[element(name)];
    }

    SoapySDR::Range getGainRange(const int, const size_t) const override
    {
        return SoapySDR::Range(0, sim_gain_max_db * static_cast<double>(gains_db_.size()), 1);
    }

    SoapySDR::Range getGainRange(const int, const size_t, const std::string& name) const override
    {
        element(name);
        return SoapySDR::Range(0, sim_gain_max_db, 1);
    }

private:
    sim_stream* stream_of(SoapySDR::Stream* handle) const
    {
        sim_stream* st = reinterpret_cast<sim_stream*>(handle);
        return st && st == stream_.get() ? st : nullptr;
    }

    size_t element(const std::string& name) const
    {
        const std::vector<std::string>& names = setup_of(index_).gains;
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end())
            throw std::runtime_error("amcastsim: no gain element " + name);
        return static_cast<size_t>(at - names.begin());
    }

    void tune(double frequency)
    {
        std::lock_guard<std::mutex> hold(lock_);
        center_hz_ = frequency;
        generator_tune(generator_.get(), frequency);
    }

    // Sleeps until deadline_ns, in slices. Returns false as soon as the device
    // has been unplugged since make.
    bool wait_until(int64_t deadline_ns) const
    {
        for (;;) {
            if (unplugged_since(index_, opened_s_))
                return false;
            int64_t now = now_ns();
            if (now >= deadline_ns)
                return true;
            int64_t until = deadline_ns - now > slice_ns ? now + slice_ns : deadline_ns;
            timespec t;
            t.tv_sec = static_cast<time_t>(until / 1000000000);
            t.tv_nsec = static_cast<long>(until % 1000000000);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        }
    }

    // Writes count samples from index at to out (element_bytes of them a
    // sample) in format, from the generator. Called with lock_ held.
    void generate(sim_format format, int64_t at, void* out, int64_t count)
    {
        sim_generator* g = generator_.get();
        if (format == sim_cu8)
            generator_read(g, 2 * at, static_cast<uint8_t*>(out), 2 * count);
        else if (format == sim_cs16)
            generator_read_cs16(g, at, static_cast<int16_t*>(out), count);
        else
            generator_read_cf32(g, at, static_cast<float*>(out), count);
    }

    // With a replay line, makes its samples in format at the rate and
    // frequency set, unless they are made already. Called with lock_ held.
    void make_replay(sim_format format)
    {
        const sim_dongle_setup& lines = setup_of(index_).lines;
        if (lines.replay_s <= 0)
            return;
        if (!replay_.empty() && replay_format_ == format && replay_rate_hz_ == rate_hz_ &&
            replay_center_hz_ == center_hz_)
            return;
        const int64_t loop = std::max<int64_t>(
            1, static_cast<int64_t>(lines.replay_s * static_cast<double>(rate_hz_) + 0.5));
        replay_.resize(static_cast<size_t>(loop * element_bytes(format)));
        generate(format, 0, replay_.data(), loop);
        replay_samples_ = loop;
        replay_format_ = format;
        replay_rate_hz_ = rate_hz_;
        replay_center_hz_ = center_hz_;
    }

    static int64_t element_bytes(sim_format format)
    {
        return format == sim_cu8 ? 2 : format == sim_cs16 ? 4 : 8;
    }

    // Writes count samples from the stream's position to out in its format.
    // Called with lock_ held.
    void produce(const sim_stream* st, void* out, int64_t count)
    {
        const int64_t bytes = element_bytes(st->format);
        uint8_t* to = static_cast<uint8_t*>(out);
        if (setup_of(index_).lines.replay_s <= 0) {
            generate(st->format, st->position, to, count);
            return;
        }
        make_replay(st->format);
        const int64_t loop = replay_samples_;
        int64_t n = st->position;
        for (int64_t done = 0; done < count;) {
            const int64_t at = n % loop;
            const int64_t run = std::min(count - done, loop - at);
            std::memcpy(to + done * bytes, replay_.data() + at * bytes,
                        static_cast<size_t>(run * bytes));
            done += run;
            n += run;
        }
    }

    const int index_;
    const std::string serial_;
    double opened_s_ = 0;     // simulation time of make
    mutable std::mutex lock_; // generator_, rate_hz_, center_hz_, stream_
    std::unique_ptr<sim_generator> generator_;
    int64_t rate_hz_ = 0;
    double center_hz_ = 0;
    double correction_ppm_ = 0;
    double bandwidth_hz_ = 0;
    bool gain_mode_ = false;
    std::vector<double> gains_db_; // per element, in listGains' order
    std::unique_ptr<sim_stream> stream_;
    // A replay line's first samples (make_replay), and what they were made for.
    std::vector<uint8_t> replay_;
    int64_t replay_samples_ = 0;
    sim_format replay_format_ = sim_cs16;
    int64_t replay_rate_hz_ = 0;
    double replay_center_hz_ = 0;
};

SoapySDR::Device* make_device(const SoapySDR::Kwargs& args)
{
    module_state* s = state();
    auto wanted = args.find("serial");
    int index = -1;
    std::string serial;
    for (int i = 0; i < s->scenario.soapy_count && index < 0; i++) {
        std::string own = scenario_soapy_serial(s->scenario, i);
        if ((wanted == args.end() || wanted->second == own) && !unplugged(i)) {
            index = i;
            serial = own;
        }
    }
    std::string asked = wanted != args.end() ? wanted->second : serial;
    if (index < 0) {
        record("make serial=%s -> no such device", asked.c_str());
        throw std::runtime_error(wanted != args.end() ? "amcastsim: no device with serial " + asked
                                                      : std::string("amcastsim: no device"));
    }
    if (setup_of(index).lines.fail_open) {
        record("make serial=%s -> cannot be opened", serial.c_str());
        throw std::runtime_error("amcastsim: device " + serial + " cannot be opened");
    }
    {
        std::lock_guard<std::mutex> hold(s->lock);
        if (s->open[index]) {
            record("make serial=%s -> open already", serial.c_str());
            throw std::runtime_error("amcastsim: device " + serial + " is open already");
        }
        s->open[index] = true;
    }
    record("make serial=%s -> opened", serial.c_str());
    return new soapy_sim_device(index, serial);
}

const SoapySDR::Registry registration("amcastsim", &find_devices, &make_device,
                                      SOAPY_SDR_ABI_VERSION);

} // namespace
