// Fuzzing the skill tools' file readers: any file stands as a skill in a
// configured skills directory, is found by skill_search (which reads its
// description) and read in full by skill_load.
#include <cstring>
#include <string>

#include "fixtures/testenv.hpp"
#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

struct Skills {
    tw_config config;
    tw_registry registry{};
    Skills() {
        tw_config_init(&config);
        std::strcpy(config.skills_dir[0], (twfuzz::scratch_dir() + "/skills").c_str());
        config.n_skills_dir = 1;
        require(tw_skills_register(&registry, &config) == 0, "the skill tools are registered");
    }
    std::string call(const char *tool, const char *arguments) const {
        tw_buf out{};
        require(tw_registry_find(&registry, tool)->handler(arguments, &out, nullptr) == 0, "a skill tool runs");
        std::string text = out.data ? out.data : "";
        tw_buf_free(&out);
        return text;
    }
};

} // namespace

int fuzz_skills(const uint8_t *data, size_t size) {
    static const Skills skills;
    // No skills of the home directory join in.
    twtest::EnvGuard home("HOME", twfuzz::scratch_dir());
    twfuzz::scratch_file("skills/fuzzed.md", data, size);
    require(skills.call("skill_search", "{\"query\":\"fuzzed\"}").find("fuzzed") == 0, "the skill is found");
    skills.call("skill_search", "{\"query\":\"a\"}");
    const std::string loaded = skills.call("skill_load", "{\"name\":\"fuzzed\"}");
    const std::string file = twfuzz::text_of(data, size);
    if (file.find('\0') == std::string::npos && size <= 64000) require(loaded == file, "the skill is read whole");
    return 0;
}
