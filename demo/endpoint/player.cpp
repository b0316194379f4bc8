// Plays the demo script as an OpenAI-compatible model: picks the step for
// each request and writes it as a whole chat.completion or as SSE chunks.
#include "demo/endpoint/player.hpp"

#include <algorithm>
#include <memory>

#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace demo {
namespace {

using twtest::HttpReply;

// The observation quoted in an answer is cut here to keep the demo readable.
constexpr std::size_t quote_limit = 2000;


// The escaper yields the body of a JSON string and the quotes are added here, so callers paste the
// result straight into the JSON they build.
std::string quoted(const std::string &text) {
    tw::OwnedBuf b;
    tw_json_escape(b.get(), text.c_str());
    return "\"" + std::string(b.view()) + "\"";
}

// Turns a backslash followed by n into a line break and copies other characters as they are, a
// final lone backslash included. The backslash itself has no escape: two of them before an n give
// one backslash and a line break.
std::string unescape_breaks(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The search resumes after the inserted text, so a replacement that contains the mark itself is
// not expanded again and the loop ends. The mark must not be empty, since an empty one is found at
// every position.
void replace_all(std::string &text, std::string_view from, const std::string &to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Searches from the newest message back. The first one with the role decides: if it has no content
// the result is empty, and older messages are not tried. Testing i before lowering it keeps the
// unsigned index from wrapping on an empty array.
std::string last_content(const mcp_json *messages, const char *role) {
    for (std::size_t i = mcp_array_len(messages); i-- > 0;) {
        const mcp_json *m = mcp_array_at(messages, i);
        const char *r = mcp_arg_string(m, "role");
        const char *content = mcp_arg_string(m, "content");
        if (r && std::string_view(r) == role) return content ? content : "";
    }
    return {};
}

// The tool messages since the last user message: this turn's observations,
// in the order of its tool steps.
std::vector<std::string> turn_observations(const mcp_json *messages) {
    // The walk goes backwards, so inserting at the front restores the order of the calls.
    // Assistant messages in between are passed over, and a message without a role ends the walk as
    // a user message does. A tool message without content still adds an empty entry, which keeps
    // positions in step with the script's tool steps.
    std::vector<std::string> seen;
    for (std::size_t i = mcp_array_len(messages); i-- > 0;) {
        const mcp_json *m = mcp_array_at(messages, i);
        const char *role = mcp_arg_string(m, "role");
        if (!role || std::string_view(role) == "user") break;
        const char *content = mcp_arg_string(m, "content");
        if (std::string_view(role) == "tool") seen.insert(seen.begin(), content ? content : "");
    }
    return seen;
}

std::string cut_for_quote(std::string text) {
    // The limit counts bytes of the original text, so a cut quote is 2003 bytes long with its
    // dots.
    if (text.size() > quote_limit) text = text.substr(0, quote_limit) + "...";
    return text;
}

// A listing as a person would show it: sorted, hidden entries (.git and
// the like) left out.
std::string tidy_listing(const std::string &listing) {
    // For example, "b", ".git" and "a" on three lines become "a" and "b", each with a line feed.
    // The order is by byte value, so capitals come before small letters.
    std::vector<std::string> names;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = listing.find('\n', start);
        // A last line without a line feed runs to the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = listing.size();
        std::string name = listing.substr(start, end - start);
        if (!name.empty() && name[0] != '.') names.push_back(name);
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    std::string tidy;
    for (const std::string &name : names) tidy += name + "\n";
    return tidy;
}

HttpReply error_reply(int status, const std::string &message) {
    return HttpReply::json("{\"error\":{\"message\":" + quoted(message) + "}}", status);
}

std::string usage(std::size_t prompt_bytes, std::size_t completion_bytes) {
    // A rough count of one token per four bytes, plus one so that it is never zero: 400 bytes
    // report 101 tokens.
    return "{\"prompt_tokens\":" + std::to_string(prompt_bytes / 4 + 1) +
           ",\"completion_tokens\":" + std::to_string(completion_bytes / 4 + 1) + "}";
}

// The delta is pasted in as ready-made JSON, while model and finish are plain text and get quoted
// here. Without a finish reason the field is a JSON null, which tells the client that more
// follows.
std::string chunk(const std::string &model, const std::string &delta, const char *finish = nullptr) {
    return "data: {\"object\":\"chat.completion.chunk\",\"model\":" + quoted(model) +
           ",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":" +
           (finish ? quoted(finish) : std::string("null")) + "}]}";
}

// Pieces of an answer as a model streams them: a word and the space after.
std::vector<std::string> words(const std::string &text) {
    // Joined again, the pieces give exactly the original text. "a  b" with two spaces becomes "a
    // ", " " and "b"; an empty text gives no pieces.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end + 1;
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

} // namespace

bool parse_script(std::string_view text, std::vector<Turn> &turns, std::string &error) {
    // Steps gather in turn until an answer line closes it. The text of a think line waits in
    // reasoning for the next tool or answer step, and a second think line before that step
    // replaces the first.
    Turn turn;
    std::string reasoning;
    unsigned number = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the line in the script file.
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // Only the first space splits the line, so the rest keeps its own spaces. A line that
        // starts with a space has an empty first word and ends in the error below.
        std::size_t sp = line.find(' ');
        std::string_view word = line.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        if (word == "think") {
            reasoning = unescape_breaks(rest);
        } else if (word == "tool" && !rest.empty()) {
            // "tool list" alone gives the name "list" and the arguments "{}". Arguments are not
            // passed through unescape_breaks, because a backslash and n inside JSON is already an
            // escape that the tool's parser must see.
            std::size_t end = rest.find(' ');
            std::string_view args = end == std::string_view::npos ? "{}" : rest.substr(end + 1);
            turn.push_back({Step::Tool, std::string(rest.substr(0, end)), std::string(args), reasoning});
            reasoning.clear();
        } else if (word == "answer") {
            turn.push_back({Step::Answer, {}, unescape_breaks(rest), reasoning});
            reasoning.clear();
            turns.push_back(std::move(turn));
            // A moved-from vector has no specified contents, so it is cleared before the next turn
            // uses it.
            turn.clear();
        } else {
            error = "line " + std::to_string(number) + ": expected think, tool or answer";
            return false;
        }
    }
    // Tool steps left over here have no answer after them. Refusing them keeps the rule reply()
    // relies on, that a turn's last step is its answer.
    if (!turn.empty()) {
        error = "the last turn has no answer";
        return false;
    }
    return true;
}

HttpReply Player::reply(const twtest::HttpRequest &request) {
    if (request.method != "POST" || request.path().find("/chat/completions") == std::string::npos)
        return error_reply(404, "the demo endpoint serves POST /v1/chat/completions");
    tw::JsonTree root(mcp_parse(request.body.c_str()));
    if (!root) return error_reply(400, "the request is not JSON");
    // This check must come before the turn is chosen, since the modulo and the indexing below need
    // at least one turn.
    if (turns_.empty()) return error_reply(500, "the demo script has no turns");
    const mcp_json *messages = mcp_arg(root.get(), "messages");
    const char *model_name = mcp_arg_string(root.get(), "model");
    std::string model = model_name && *model_name ? model_name : "demo";
    bool stream = mcp_arg_bool(root.get(), "stream", 0) == 1;

    const char *last_role = mcp_arg_string(mcp_array_at(messages, mcp_array_len(messages) - 1), "role");
    // The first request plays turn 0, and started_ keeps it from being skipped. Later requests
    // that do not end in a tool message move on and wrap: with three turns, turn 2 is followed by
    // (2 + 1) % 3 = 0.
    if (!started_ || !last_role || std::string_view(last_role) != "tool") {
        if (started_) turn_ = (turn_ + 1) % turns_.size();
        started_ = true;
        step_ = 0;
    } else if (step_ + 1 < turns_[turn_].size()) {
        // Reached only while steps remain. In a turn of two tools and an answer, step_ stops at 2,
        // so further tool output gets the answer again.
        ++step_;
    }
    const Step &step = turns_[turn_][step_];

    std::string text = step.text;
    if (step.kind == Step::Answer) {
        replace_all(text, "{observation}", cut_for_quote(last_content(messages, "tool")));
        // {tool NAME} and {listing NAME}: what this turn's call of NAME returned.
        std::vector<std::string> observations = turn_observations(messages);
        // The turn's n-th tool step is paired with its n-th observation. If a tool was called
        // twice, the first call fills its marks and the second finds none left. Steps without an
        // observation leave their marks in the text.
        std::size_t call = 0;
        for (const Step &earlier : turns_[turn_]) {
            if (earlier.kind != Step::Tool || call >= observations.size()) continue;
            const std::string &seen = observations[call++];
            replace_all(text, "{tool " + earlier.name + "}", cut_for_quote(seen));
            replace_all(text, "{listing " + earlier.name + "}", cut_for_quote(tidy_listing(seen)));
        }
        replace_all(text, "{user}", last_content(messages, "user"));
    }
    // Answers use up a number too, so ids are distinct but may have gaps: a tool, an answer and a
    // tool give call_1 and call_3 for the two calls.
    std::string id = "call_" + std::to_string(++calls_);
    std::string counts = usage(request.body.size(), text.size());

    if (!stream) {
        // The arguments go out as a JSON string that holds JSON text, not as an object, which is
        // the form the chat-completions format uses. Reasoning is sent only in the streamed form
        // below.
        std::string message =
            step.kind == Step::Tool
                ? "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"" + id +
                      "\",\"type\":\"function\",\"function\":{\"name\":" + quoted(step.name) +
                      ",\"arguments\":" + quoted(text) + "}}]}"
                : "{\"role\":\"assistant\",\"content\":" + quoted(text) + "}";
        return HttpReply::json("{\"object\":\"chat.completion\",\"model\":" + quoted(model) +
                               ",\"choices\":[{\"index\":0,\"message\":" + message + ",\"finish_reason\":\"" +
                               (step.kind == Step::Tool ? "tool_calls" : "stop") + "\"}],\"usage\":" + counts + "}");
    }

    std::vector<std::string> events;
    if (!step.reasoning.empty()) events.push_back(chunk(model, "{\"reasoning_content\":" + quoted(step.reasoning) + "}"));
    if (step.kind == Step::Tool) {
        // The arguments are sent in two fragments, so a client has to join them before parsing:
        // {"a":1} is 7 bytes and splits into {"a and ":1}. The id and name travel only in the
        // chunk before them.
        std::size_t half = text.size() / 2;
        events.push_back(chunk(model, "{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"" + id +
                                          "\",\"type\":\"function\",\"function\":{\"name\":" + quoted(step.name) +
                                          ",\"arguments\":\"\"}}]}"));
        for (const std::string &part : {text.substr(0, half), text.substr(half)})
            events.push_back(chunk(model, "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":" + quoted(part) + "}}]}"));
        events.push_back(chunk(model, "{}", "tool_calls"));
    } else {
        for (const std::string &w : words(text)) events.push_back(chunk(model, "{\"content\":" + quoted(w) + "}"));
        events.push_back(chunk(model, "{}", "stop"));
    }
    // The usage chunk has an empty choices list and follows the one with the finish reason, so
    // clients must not stop reading there; [DONE] marks the real end.
    events.push_back("data: {\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":" + counts + "}");
    events.push_back("data: [DONE]");
    return HttpReply::sse(events, delay_ms_);
}

} // namespace demo
