#pragma once

#include <string_view>

namespace morvel {

// The reading rules of a component's configuration, shared by composition (compose.cpp) and the
// package's reading of a whole application (scan.cpp), so that the two cannot disagree.

/// The value that marks an entry as received from the component of the entry's name, and the key
/// of the list that marks entries by name.
constexpr std::string_view marker = "__compose__";
constexpr std::string_view compose_key = "__compose__";
constexpr std::string_view reference_key = "__reference__";
constexpr std::string_view mirror_key = "__mirror__";
constexpr std::string_view logger_key = "logger";

/// A key that composition never passes to the class: at least four bytes, beginning or ending
/// with two underscores.
inline bool reserved(std::string_view key) {
    return key.size() >= 4 && (key.substr(0, 2) == "__" || key.substr(key.size() - 2) == "__");
}

} // namespace morvel
