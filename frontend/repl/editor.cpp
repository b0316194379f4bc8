// libedit behind a small class: emacs key bindings, the user's ~/.editrc,
// escapes in the prompt marked so they take no room, and Ctrl-C bound as a
// key (signals are off while editing) so it clears the line instead of
// killing the program.
#include "repl/editor.hpp"

#include <cstdio>
#include <cstring>
#include <histedit.h>

#include "interrupts.hpp"

namespace repl {
namespace {

// Marks the start and end of escapes inside the prompt.
constexpr char kIgnore = '\1';

std::string marked(const std::string &prompt) {
    // Every escape sequence ends at its first letter.
    std::string out;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] != '\x1b') {
            out += prompt[i];
            continue;
        }
        std::size_t end = i + 1;
        while (end < prompt.size() && !((prompt[end] >= 'A' && prompt[end] <= 'Z') ||
                                        (prompt[end] >= 'a' && prompt[end] <= 'z')))
            ++end;
        // Escapes next to each other share one marked stretch: libedit
        // loses text after two marks in a row.
        if (!out.empty() && out.back() == kIgnore) out.pop_back();
        else out += kIgnore;
        out += prompt.substr(i, end - i + 1);
        out += kIgnore;
        i = end;
    }
    return out;
}

} // namespace

Editor::Editor(std::string history_file) : history_file_(std::move(history_file)) {
    el_ = el_init("tarnwick", stdin, stdout, stderr);
    hist_ = history_init();
    HistEvent ev;
    history(hist_, &ev, H_SETSIZE, 1000);
    history(hist_, &ev, H_SETUNIQUE, 1);
    if (!history_file_.empty()) history(hist_, &ev, H_LOAD, history_file_.c_str());
    if (!el_) return;
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_SIGNAL, 1);
    el_set(el_, EL_HIST, history, hist_);
    el_set(el_, EL_PROMPT_ESC, &Editor::prompt_text, kIgnore);
    el_source(el_, nullptr);
    el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
    // The wide form keeps these texts as given; the narrow one copies them
    // and never frees the copies.
    el_wset(el_, EL_ADDFN, L"tw-clear-line", L"discard the input typed so far", &Editor::clear_line);
    el_set(el_, EL_BIND, "^C", "tw-clear-line", nullptr);
}

Editor::~Editor() {
    if (el_) el_end(el_);
    if (hist_) history_end(hist_);
}

char *Editor::prompt_text(EditLine *el) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return const_cast<char *>(static_cast<Editor *>(self)->prompt_.c_str());
}

// Shows "^C" after the text, ends the line and lets read() drop it; or
// leaves, when it is the second of two quick presses.
unsigned char Editor::clear_line(EditLine *el, int) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    const LineInfo *li = el_line(el);
    // Nothing typed since a Ctrl-C cancelled a turn: this is the second press.
    if (li->buffer == li->lastchar && front::pressed_within_a_second()) {
        static_cast<Editor *>(self)->left_ = true;
        return CC_EOF;
    }
    static_cast<Editor *>(self)->interrupted_ = true;
    el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    el_insertstr(el, "^C");
    el_push(el, "\n");
    return CC_REFRESH;
}

std::optional<std::string> Editor::read(const std::string &prompt, const std::string &continuation) {
    if (!el_) return std::nullopt;
    std::string input;
    prompt_ = marked(prompt);
    interrupted_ = false;
    for (;;) {
        int count = 0;
        const char *line = el_gets(el_, &count);
        if (!line || count <= 0) return std::nullopt;
        std::string piece(line, static_cast<std::size_t>(count));
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        if (interrupted_) {
            input.clear();
            interrupted_ = false;
            prompt_ = marked(prompt);
            continue;
        }
        bool more = !piece.empty() && piece.back() == '\\';
        if (more) piece.pop_back();
        input += piece;
        if (!more) break;
        input += '\n';
        prompt_ = marked(continuation);
    }
    if (input.find_first_not_of(" \t\n") != std::string::npos) {
        HistEvent ev;
        history(hist_, &ev, H_ENTER, input.c_str());
        if (!history_file_.empty()) history(hist_, &ev, H_SAVE, history_file_.c_str());
    }
    return input;
}

} // namespace repl
