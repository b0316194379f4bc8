// The fuzz targets: each feeds one input to one reader of outside data and
// returns 0. The libFuzzer programs call them, and the unit suite replays
// their corpora and every reproducer through them.
#pragma once

#include <cstddef>
#include <cstdint>

// X(name): the target fuzz_<name>, its corpus fuzz/corpus/<name>/ and its
// reproducers fuzz/regressions/<name>/.
#define TW_FUZZ_TARGETS(X)                                                                                             \
    X(json)                                                                                                            \
    X(sse)                                                                                                             \
    X(openai_reply)                                                                                                    \
    X(mcp_handle)                                                                                                      \
    X(mcp_tcp)                                                                                                         \
    X(mcp_stdio)                                                                                                       \
    X(config)                                                                                                          \
    X(skills)                                                                                                          \
    X(catalogue)                                                                                                       \
    X(session_restore)                                                                                                 \
    X(mcp_client)                                                                                                      \
    X(native_events)                                                                                                   \
    X(acp_params)

#define TW_FUZZ_DECLARE(name) int fuzz_##name(const uint8_t *data, size_t size);
TW_FUZZ_TARGETS(TW_FUZZ_DECLARE)
#undef TW_FUZZ_DECLARE
