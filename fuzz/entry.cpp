// The libFuzzer entry of one target, compiled once per target with
// TW_FUZZ_TARGET set to its function.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return TW_FUZZ_TARGET(data, size); }
