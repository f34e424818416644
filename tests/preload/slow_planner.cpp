// Slow planner: preloaded into amcast by the FFT plan tests, it holds each
// fftwf_plan_dft_1d call for AMCAST_TEST_PLAN_HOLD_MS milliseconds before
// FFTW plans, as a slow processor's measuring planner does, and then creates
// the file AMCAST_TEST_PLAN_RELEASED (when set), so that a test can tell
// what the receiver did before its plan was made.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <fftw3.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) fftwf_plan
fftwf_plan_dft_1d(int n, fftwf_complex* in, fftwf_complex* out, int sign, unsigned flags)
{
    using planner = fftwf_plan (*)(int, fftwf_complex*, fftwf_complex*, int, unsigned);
    static const planner real = reinterpret_cast<planner>(dlsym(RTLD_NEXT, "fftwf_plan_dft_1d"));
    if (const char* hold = std::getenv("AMCAST_TEST_PLAN_HOLD_MS")) {
        long ms = std::strtol(hold, nullptr, 10);
        timespec left = {ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    fftwf_plan plan = real ? real(n, in, out, sign, flags) : nullptr;
    if (const char* released = std::getenv("AMCAST_TEST_PLAN_RELEASED")) {
        int fd = open(released, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    return plan;
}
