// One-shot mode with --stream: the answer goes to standard output as it
// arrives and the model's reasoning to standard error as status lines. A
// line half written on one stream is ended before the other stream or a
// tool's status line is written, so at a terminal they never run together.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/visible.hpp"
#include "tarnwick.h"

namespace front {

// Text that arrives in pieces on its way to one stream: made visible unless
// the stream is a pipe or file that is to get it byte for byte, each line
// begun with prefix.
class StreamedLines {
  public:
    StreamedLines(FILE *out, bool made_visible, const char *prefix)
        : out_(out), made_visible_(made_visible), prefix_(prefix) {}

    void write(std::string_view piece);
    // Writes what is held back and a line feed when a line is open.
    void end_line();
    bool wrote() const { return wrote_; }

  private:
    void put(std::string_view text);

    FILE *out_;
    bool made_visible_;
    const char *prefix_;
    tw::VisiblePieces pieces_{tw::LineFeeds::Keep};
    bool line_open_ = false;
    bool wrote_ = false;
};

// Installs itself as the agent's delta callback and around its tool
// callback for one task; the destructor puts the earlier callbacks back.
class OneShotStream {
  public:
    explicit OneShotStream(tw_agent_opts &opts);
    ~OneShotStream();
    OneShotStream(const OneShotStream &) = delete;
    OneShotStream &operator=(const OneShotStream &) = delete;

    // Whether answer text reached standard output.
    bool wrote_answer() const { return answer_.wrote(); }
    // Ends both streams' lines, before the summary or the answer's end.
    void finish();

  private:
    static void on_delta(void *ctx, int kind, const char *text);
    static void on_tool(void *ctx, const char *tool, const char *arguments);

    tw_agent_opts &opts_;
    tw_agent_opts earlier_;
    StreamedLines answer_;
    StreamedLines reasoning_;
};

} // namespace front
