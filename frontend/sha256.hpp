// SHA-256, for approvals that must not carry over to a file an attacker
// shaped to look the same.
#pragma once

#include <string>
#include <string_view>

namespace front {

// The digest of data as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

} // namespace front
