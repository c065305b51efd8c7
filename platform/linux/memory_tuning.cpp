#include "platform/memory_tuning.h"

#include <malloc.h>

namespace korvalis::platform {

void TuneAllocator() {
    // Fixed thresholds also stop glibc from raising them as large blocks are freed, which would
    // move every later large response buffer into the heap, where it fragments.
    constexpr int kLargeBlockBytes = 128 * 1024;
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlockBytes);
}

bool ReleaseFreeMemory() { return ::malloc_trim(0) != 0; }

}  // namespace korvalis::platform
