#include "platform/free_memory.h"

#include <malloc.h>

namespace platform {

void KeepLargeBlocksInOwnMappings() { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom); }

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace platform
