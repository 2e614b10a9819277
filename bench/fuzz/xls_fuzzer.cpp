// libFuzzer entry for gridcore; built by bench/fuzz/run_xls_fuzzer.sh.
#include "xls_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return XlsFuzzOne(data, size); }
