// Fuzzing the session restore: any transcript, loaded into a conversation.
// Only user and assistant records may come back, each with its text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "tarnwick.h"

int fuzz_session_restore(const uint8_t *data, size_t size) {
    using twfuzz::require;
    static const tw_session session = [] {
        // A small reply limit brings the longest record restored (twice the
        // limit and a little) within reach of the fuzzer's inputs, so lines
        // past it are tried too.
        ::setenv("TARNWICK_MAX_REPLY_BYTES", "4096", 1);
        tw_session s{};
        std::strcpy(s.id, "fuzzed");
        std::strcpy(s.dir, twfuzz::scratch_dir().c_str());
        return s;
    }();
    twfuzz::scratch_file("fuzzed.jsonl", data, size);
    tw_conv conv;
    tw_conv_init(&conv);
    size_t loaded = 0;
    require(tw_session_load(&session, &conv, &loaded) == 0, "a transcript loads");
    require(loaded == conv.count, "every loaded record is a message");
    for (size_t i = 0; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        require(std::strcmp(m.role, "user") == 0 || std::strcmp(m.role, "assistant") == 0, "only dialogue returns");
        require(m.content != nullptr, "every message has its text");
    }
    size_t records = 0;
    tw_buf err{};
    require(tw_session_count(&session, &records, &err) == 0, "records are counted");
    tw_buf_free(&err);
    tw_conv_free(&conv);
    return 0;
}
