// Export macro of libgridcore.so. The library is built with hidden visibility:
// only what carries GRIDCORE_API is visible to callers.
#pragma once

#if defined(GRIDCORE_BUILDING)
#define GRIDCORE_API __attribute__((visibility("default")))
#else
#define GRIDCORE_API
#endif
