// demodulation loop (filled in with the channelizer).
#include "dsp/demod_loop.h"

#include <chrono>
#include <thread>

void demod_loop()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
