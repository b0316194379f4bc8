// Interactive mode at a terminal: the prompt, streamed turns, questions
// before tools that change things and the slash commands live in repl/.
#include "modes.hpp"
#include "repl/repl.hpp"

namespace front {

int run_interactive(App &app) { return repl::run(app); }

} // namespace front
