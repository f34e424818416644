// vector paths for tests: the ones this processor runs, as cpu_paths lists them.
#pragma once

#include "dsp/vector_path.h"

#include <vector>

// The vector paths this processor runs, the one start-up takes first, the scalar one last.
inline std::vector<cpu_path> runnable_paths()
{
    cpu_path found[4];
    return std::vector<cpu_path>(found, found + cpu_paths(found));
}
