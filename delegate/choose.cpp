// Choosing a delegate for a task: a small keyword score over the task, the
// requested tags and each delegate's tags and description, with the
// delegate's priority breaking ties.
#include <cctype>
#include <string>
#include <string_view>

#include "delegate/delegate.hpp"
#include "platform/boundary.hpp"
#include "platform/field.hpp"

namespace tw::delegation {
namespace {

// Text past these bounds takes no part in scoring: a tag named only after byte 1023 of the task
// does not match.
constexpr std::size_t kTaskBytes = 1023;
constexpr std::size_t kTagsBytes = 255;
constexpr std::size_t kTagBytes = 63;
constexpr std::size_t kDescriptionBytes = 159;
constexpr std::size_t kReasonChars = 191;

// Works byte by byte; the cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string lowered(std::string_view text, std::size_t most) {
    std::string s(text.substr(0, most));
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "WHY 'WORD'", cut to the characters a reason holds.
void set_reason(std::string &reason, std::string_view why, std::string_view word) {
    // The longest reason built below is a description word: 19 + 3 + 159 = 181 characters, still
    // within the limit.
    reason.assign(why).append(" '").append(word).append("'");
    if (reason.size() > kReasonChars) reason.resize(kReasonChars);
}

// Calls each(piece) for every non-empty piece of text between separators.
template <class Each>
void split(std::string_view text, std::string_view separators, Each &&each) {
    // Pieces are views into text, so they last only as long as it does. Without a further
    // separator, at ends past the size and the loop stops.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(separators, at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) each(text.substr(at, end - at));
        at = end + 1;
    }
}

// Task "fix the code", tags "code", against a delegate tagged "code,fix" and described as "writes
// code": 5 for the requested tag, 3 for "fix" in the task, 1 for the word "code", so 9 with reason
// "requested tag 'code'".
int score_one(const tw_delegate &d, const std::string &task, const std::string &tags,
              std::string &reason) {
    int score = 0;
    reason.clear();
    split(text_of(d.tags), ",", [&](std::string_view piece) {
        // Only leading blanks go: a trailing blank stays part of the tag.
        std::string tag = lowered(piece, kTagBytes);
        std::size_t lead = tag.find_first_not_of(' ');
        if (lead == std::string::npos) return;
        tag.erase(0, lead);
        // Matches are substrings, so a tag "c" also hits "code". A tag found in both places earns
        // the 5 only.
        if (!tags.empty() && tags.find(tag) != std::string::npos) {
            score += 5;
            // Overwrites what stands there: the last requested tag outranks a task mention, while
            // the weaker matches fill only an empty reason.
            set_reason(reason, "requested tag", tag);
        } else if (task.find(tag) != std::string::npos) {
            score += 3;
            if (reason.empty()) set_reason(reason, "task mentions", tag);
        }
    });
    std::string description = lowered(text_of(d.description), kDescriptionBytes);
    split(description, " ,.;", [&](std::string_view word) {
        // Words under four bytes are skipped; a word repeated in the description scores each time.
        if (word.size() < 4 || task.find(word) == std::string::npos) return;
        score += 1;
        if (reason.empty()) set_reason(reason, "description matches", word);
    });
    return score;
}

} // namespace

Choice choose(const tw_config &cfg, std::string_view task, std::string_view tags) {
    const std::string task_lc = lowered(task, kTaskBytes);
    const std::string tags_lc = lowered(tags, kTagsBytes);
    Choice best;
    const std::size_t n = delegate_count(cfg);
    std::string reason;
    for (std::size_t i = 0; i < n; ++i) {
        int score = score_one(cfg.delegates[i], task_lc, tags_lc, reason);
        // The index check keeps a zero score from winning on priority and keeps -1 out of the
        // array access. Scores 0, 5, 5 with priorities 9, 1, 2 choose index 2; on equal priority
        // the earlier delegate stays.
        bool better = score > best.score ||
                      (best.index >= 0 && score == best.score &&
                       cfg.delegates[i].prio > cfg.delegates[best.index].prio);
        if (better) {
            best.index = static_cast<int>(i);
            best.score = score;
            best.reason = reason;
        }
    }
    if (best.index < 0) best.score = 0;
    return best;
}

} // namespace tw::delegation

using tw::delegation::choose;
using tw::delegation::delegate_count;
using tw::delegation::text_of;

extern "C" TW_API int tw_delegate_choose(const tw_config *cfg, const char *task, const char *tags,
                                         char *id_out, size_t id_size, char *reason_out,
                                         size_t reason_size, int *score_out) noexcept {
    // Cleared before any work, so a return of -1 for a missing config or no match leaves empty
    // texts and score 0.
    if (id_out && id_size) id_out[0] = '\0';
    if (reason_out && reason_size) reason_out[0] = '\0';
    if (score_out) *score_out = 0;
    return tw::guarded(-1, [&] {
        if (!cfg) return -1;
        auto choice = choose(*cfg, task ? task : "", tags ? tags : "");
        if (choice.index < 0) return -1;
        if (id_out) tw::copy_field(id_out, id_size, text_of(cfg->delegates[choice.index].id));
        if (reason_out) tw::copy_field(reason_out, reason_size, choice.reason);
        if (score_out) *score_out = choice.score;
        return 0;
    });
}

extern "C" TW_API int tw_delegate_prio(const tw_config *cfg, const char *id) noexcept {
    if (!cfg || !id) return 0;
    // The id must match exactly, case included, and the first match wins. An unknown id gives 0,
    // just like a delegate whose priority is 0.
    for (std::size_t i = 0; i < delegate_count(*cfg); ++i)
        if (text_of(cfg->delegates[i].id) == id) return cfg->delegates[i].prio;
    return 0;
}
