// simulated dongle (placeholder until the scenario player lands).
#include <cstdint>
#include <rtl-sdr.h>

extern "C" uint32_t rtlsdr_get_device_count(void) { return 0; }
