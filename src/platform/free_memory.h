#pragma once

// Gives the memory the process has freed back to the system. The allocator
// keeps what large requests once needed for later use, so a service that
// took in a few hundred megabytes once would keep them resident for good.

namespace platform {

// Releases the free memory of every allocator arena; costs a walk over the
// heap, so it is for after a large amount was let go, not for every free.
void ReturnFreeMemory();

}  // namespace platform
