// amcast: AM voice channels from RTL-SDR dongles to Icecast mount points.
#include "core/startup.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Start-up messages come out line by line even when standard output is a
    // pipe or a journal; the status screen flushes its own cells.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    startup_run(argc, argv);
}
