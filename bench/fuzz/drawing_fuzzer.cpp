// libFuzzer driver over the drawing layer and the row operations.
#include "drawing_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return DrawingFuzzOne(data, size); }
