// Compaction in the executable: the compactor plugin from the program's own
// plugins folder, loaded unless --no-compact (or TARNWICK_COMPACT=off) says
// otherwise, the share of the budget it starts at, the transport it asks
// for its summaries, and /compact.
#pragma once

#include <string>

#include "options.hpp"

namespace front {

struct App;

struct CompactionChoice {
    bool on = true;
    unsigned share = 80; // percent of the conversation budget
};

// The choice from --no-compact and --compact-at, else TARNWICK_COMPACT
// (on or off) and TARNWICK_COMPACT_AT (1 to 100). False after a status line
// naming the bad value and where it came from.
bool choose_compaction(const Options &options, CompactionChoice &choice);

// Loads the compactor plugin beside the executable when compaction is on,
// exporting the share for it (and for delegates). A missing or failing
// plugin is a status line, not a failed start.
void load_compactor(const CompactionChoice &choice, App &app);

// Names the agent's transport "current" in the host, for the compactor's
// summaries: always the one the agent talks through, also after /model.
void offer_agent_transport(App &app);

struct CompactionReport {
    bool ok;
    std::string text;
};

// Compacts the conversation now, whatever its size, and writes the result
// to the session's conversation log.
CompactionReport compact_now(App &app);

// "compactions: N (failed: F)", with the estimated size before and after
// the last one when the compactor tells it.
std::string compactions_text(App &app);

} // namespace front
