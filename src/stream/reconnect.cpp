// reconnection thread (filled in with the stream issue).
#include "stream/reconnect.h"

#include <chrono>
#include <thread>

void reconnect_thread(void*)
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10000));
}
