// The texts of the session modes, in the language of the process.
#include "session_modes.hpp"

#include "platform/json_text.hpp"
#include "translate.hpp"

namespace front::acp {
namespace {

// Builds the JSON that tells an editor which approval modes a session can take and which one is
// current. modes_json walks this table in order, passing each key and its English text to tr, so
// the wording follows the language while the ids come from approval_name.
const struct {
    ApprovalMode mode;
    const char *name_key, *name;
    const char *description_key, *description;
} kModes[] = {
    {ApprovalMode::Ask, "acp.mode_ask", "Ask", "acp.mode_ask_about", "every change is asked about"},
    {ApprovalMode::Edits, "acp.mode_edits", "Edits", "acp.mode_edits_about",
     "file edits run, commands are asked about"},
    {ApprovalMode::Auto, "acp.mode_auto", "Auto", "acp.mode_auto_about", "nothing is asked"},
    {ApprovalMode::Plan, "acp.mode_plan", "Plan", "acp.mode_plan_about", "only tools that change nothing run"},
};

} // namespace

std::string modes_json(ApprovalMode current) {
    std::string list;
    // The list is empty only before the first entry, so commas fall between entries and none
    // trails.
    for (const auto &m : kModes)
        list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + approval_name(m.mode) + "\",\"name\":" +
                tw::json_string(tr(m.name_key, m.name)) +
                ",\"description\":" + tw::json_string(tr(m.description_key, m.description)) + "}";
    return std::string("{\"currentModeId\":\"") + approval_name(current) + "\",\"availableModes\":[" + list + "]}";
}

} // namespace front::acp
