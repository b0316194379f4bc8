// What the user pays for tokens, from a small file of their own: no price is
// built in, so cost is shown only for the models the user priced.
//
// ~/.tarnwick/prices (in the sessions directory), one model a line:
//     MODEL PRICE_IN PRICE_OUT
// the prices per million prompt and completion tokens, in whatever currency
// the user counts in; "#" begins a comment.
#pragma once

#include <optional>
#include <string>

#include "request_meter.hpp"

namespace front {

struct Price {
    double in = 0;  // per million prompt tokens
    double out = 0; // per million completion tokens
};

// The price of model in the file, nullopt when the file or the line is
// missing (or the line is not a model and two numbers).
std::optional<Price> price_of(const std::string &path, const std::string &model);

// The prices file in the sessions directory; empty without one.
std::string prices_path(const std::string &session_dir);

double cost_of(const Usage &usage, const Price &price);

// What a status line adds to the token total: "; N cached, N reasoning"
// when the endpoint reported either, "; cost X" when the model is priced.
std::string usage_note(const Usage &usage, const std::optional<Price> &price);

} // namespace front
