// descriptor budget: the file descriptors a configuration holds at once.
#include "app/descriptor_budget.h"

#include "stream/channel_stream.h"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>

// Adds up a plan's descriptors by holder, tests the total against two ceilings, and measures two
// figures from the running process. No state is kept between the functions: descriptors_open_now
// gives a figure for the plan's open_at_count, and the limit descriptors_raise_limit returns is in
// the form descriptors_fit takes, INT64_MAX standing for no limit.
descriptor_count descriptors_needed(const descriptor_plan* plan)
{
    descriptor_count count = {};
    count.at_count = plan->open_at_count;
    count.streams = plan->channels + plan->udp_targets;
    // split_both and keep_days count only while recording: 8 channels with both set give 8 * 2 + 2
    // = 18.
    if (plan->recording)
        count.recordings = plan->channels * (plan->split_both ? 2 : 1) +
                           (plan->keep_days ? descriptors_old_days : 0);
    // Two dongles and one SoapySDR device give 3 * 3 + 3 = 12; without a dongle the shared part
    // drops out.
    const int32_t devices = plan->dongles + plan->soapy_devices;
    count.devices =
        devices * descriptors_per_device + (plan->dongles > 0 ? descriptors_usb_shared : 0);
    count.transient = descriptors_open_extra + (plan->status_files ? 1 : 0) +
                      (plan->wisdom ? 1 : 0) + (plan->web ? descriptors_web : 0) +
                      (plan->recording && plan->transmissions ? 1 : 0);
    count.total =
        count.at_count + count.streams + count.recordings + count.devices + count.transient;
    return count;
}

bool descriptors_fit(const descriptor_count* count, int64_t limit, char* message, size_t size)
{
    // A total equal to a ceiling still fits.
    const bool past_libshout = count->total > stream_socket_ceiling;
    const bool past_limit = count->total > limit;
    if (!past_libshout && !past_limit)
        return true;
    char needs[256];
    std::snprintf(needs, sizeof needs,
                  "The configuration needs %d file descriptors at once (%d open already, %d "
                  "streams, %d recording, %d for its devices, %d in passing)",
                  count->total, count->at_count, count->streams, count->recordings, count->devices,
                  count->transient);
    const char* split = "split its devices over several receivers (README.md, \"Growing past one "
                        "box\")";
    // At a limit equal to or above libshout's ceiling, raising it would not help, so the other
    // message is used.
    if (past_limit && limit < stream_socket_ceiling)
        std::snprintf(message, size,
                      "%s, more than the open-file limit of %lld (RLIMIT_NOFILE; LimitNOFILE= "
                      "under systemd): raise its hard limit, or %s.\n",
                      needs, static_cast<long long>(limit), split);
    else
        std::snprintf(message, size,
                      "%s, more than the %d libshout can take (its sockets must stay below "
                      "FD_SETSIZE): %s.\n",
                      needs, stream_socket_ceiling, split);
    return false;
}

int64_t descriptors_raise_limit()
{
    rlimit limit;
    // With INT64_MAX only libshout's ceiling can still refuse a count.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return INT64_MAX;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = {limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // rlim_t is unsigned; a value past INT64_MAX would turn negative in the cast below and every
    // count would exceed it.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

int32_t descriptors_open_now()
{
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return descriptors_unmeasured;
    // With descriptors 0, 1 and 2 open, the loop counts 4 and the result is 3.
    int32_t count = 0;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            count++;
    closedir(folder);
    // The folder's own descriptor was among them.
    return count > 0 ? count - 1 : descriptors_unmeasured;
}
