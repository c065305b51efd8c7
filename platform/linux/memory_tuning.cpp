#include "platform/memory_tuning.h"

#include <malloc.h>

namespace korvalis::platform {

void TuneAllocator() { ::mallopt(M_ARENA_MAX, 2); }

bool ReleaseFreeMemory() { return ::malloc_trim(0) != 0; }

}  // namespace korvalis::platform
