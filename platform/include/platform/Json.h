// JSON text in and out, with the platform's error for unreadable text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace platform {

// Containers nested deeper than this are refused: parsing, copying and
// writing such values would recurse without bound.
inline constexpr std::size_t kJSONMaximumDepth = 512;
// Text that may hold more values than this is refused before anything is
// built. A value costs the parser many times its text ("[1,1,...]" takes
// 2 bytes a value as text, 16 and more parsed), and freeing a large array
// or object allocates again, so that text of a few MiB could otherwise end
// the process under a memory limit while the parse of it is undone.
inline constexpr std::size_t kJSONMaximumValues = 1024 * 1024;

// Parses UTF-8 JSON text. A failure is an Error of NSCocoaErrorDomain with
// code 3840 whose description says what is wrong and where.
std::expected<nlohmann::json, Error> parseJSON(std::string_view text,
                                               std::size_t maximumDepth = kJSONMaximumDepth,
                                               std::size_t maximumValues = kJSONMaximumValues);

// Writes compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string writeJSON(const nlohmann::json& value);

}  // namespace platform
