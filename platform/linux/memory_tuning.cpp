#include "platform/memory_tuning.h"

#include <malloc.h>

namespace korvalis::platform {

void TuneAllocator() {
    ::mallopt(M_ARENA_MAX, 2);
    // Fixed thresholds. Left dynamic, glibc raises both once a large block is freed (up to 32 MiB,
    // the trim threshold to twice that); from then on the free top of the second arena, which
    // malloc_trim does not shrink, stays resident at several MiB for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

bool ReleaseFreeMemory() { return ::malloc_trim(0) != 0; }

}  // namespace korvalis::platform
