// Heap allocator settings for the long-running service, and giving freed heap memory back to the
// system after a burst.
#pragma once

namespace korvalis::platform {

// Caps the allocator's arenas at two, so memory freed by one of many request and worker threads
// is reused by the next instead of staying resident in an arena of its own, and fixes the sizes
// from which blocks are mapped on their own and free heap tops are given back. Call once at
// program start, before other threads run.
void TuneAllocator();

// Hands free heap pages back to the system (after many processes ended or stream clients left).
// True when the allocator released some memory.
bool ReleaseFreeMemory();

}  // namespace korvalis::platform
