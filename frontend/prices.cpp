// Reading the user's prices and what the tokens cost at them.
#include "prices.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "translate.hpp"

namespace front {

std::optional<Price> price_of(const std::string &path, const std::string &model) {
    if (path.empty() || model.empty()) return std::nullopt;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Without a "#", find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        Price price;
        std::string rest;
        // Exactly three words count: a blank line, a missing number or a fourth word makes the
        // line be passed over, not the file rejected.
        if (!(words >> name >> price.in >> price.out) || words >> rest) continue;
        // The first usable line for the model wins; one with a negative price is skipped and the
        // search goes on.
        if (name == model && price.in >= 0 && price.out >= 0) return price;
    }
    return std::nullopt;
}

std::string prices_path(const std::string &session_dir) {
    return session_dir.empty() ? "" : session_dir + "/prices";
}

double cost_of(const Usage &usage, const Price &price) {
    // 2000 prompt tokens at 2.5 and 500 completion tokens at 10 give (5000 + 5000) / 1e6 = 0.01.
    return (static_cast<double>(usage.prompt) * price.in + static_cast<double>(usage.completion) * price.out) / 1e6;
}

std::string usage_note(const Usage &usage, const std::optional<Price> &price) {
    std::string note;
    if (usage.cached || usage.reasoning)
        note += "; " + trf("status.usage_details", "%zu cached, %zu reasoning", usage.cached, usage.reasoning);
    if (price) {
        char cost[32];
        std::snprintf(cost, sizeof cost, "%.4f", cost_of(usage, *price));
        note += "; " + trf("status.cost", "cost %s", cost);
    }
    return note;
}

} // namespace front
