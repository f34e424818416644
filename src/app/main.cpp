// amcast: AM voice channels from RTL-SDR dongles to Icecast mount points.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answers --help and --version, each only as the exact first argument, before
// anything else happens: no dongle, no server, no file is touched.
void answer_help_or_version(int argc, char** argv)
{
    if (argc < 2)
        return;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("amcast %s\n", AMCAST_VERSION);
        std::exit(0);
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf("Usage: amcast [--quiet]\n"
                    "       amcast --help | --version\n"
                    "\n"
                    "Receives up to eight AM voice channels per RTL-SDR dongle and streams each\n"
                    "one as MP3 to its own Icecast mount point, showing every channel's levels on\n"
                    "a status screen. Reads config.txt from the working directory; its format is\n"
                    "in amcast(1) and README.md.\n"
                    "\n"
                    "  --quiet    no status screen, only the start-up messages; must be the\n"
                    "             first argument\n"
                    "  --help     this text\n"
                    "  --version  the version\n"
                    "\n"
                    "README.md and config.txt.example: %s\n"
                    "Exit status: 1 after a start-up failure (on a terminal, after a key press);\n"
                    "otherwise amcast runs until a signal ends it.\n",
                    AMCAST_DOC_DIR);
        std::exit(0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Start-up messages come out line by line even when standard output is a
    // pipe or a journal; the status screen flushes its own cells.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    answer_help_or_version(argc, argv);
    startup_run(argc, argv);
}
