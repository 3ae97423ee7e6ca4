#pragma once

// Gives the memory the process has freed back to the system. The allocator
// keeps what large requests once needed for later use, so a service that
// took in a few hundred megabytes once would keep them resident for good.

namespace platform {

// Blocks of kOwnMappingFrom bytes and more get a mapping of their own, which
// goes back to the system as soon as they are freed. Left to itself the
// allocator raises that bound to the largest block freed so far (up to
// 32 MiB); blocks under it then come from the per-thread arenas, whose free
// top no trim gives back, so a few large requests on busy threads left tens
// of megabytes resident per arena. Called once, before any thread starts.
inline constexpr int kOwnMappingFrom = 1024 * 1024;
void KeepLargeBlocksInOwnMappings();

// Releases the free memory of every allocator arena; costs a walk over the
// heap, so it is for after a large amount was let go, not for every free.
void ReturnFreeMemory();

}  // namespace platform
