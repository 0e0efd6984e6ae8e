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

// Parses UTF-8 JSON text. A failure is an Error of NSCocoaErrorDomain with
// code 3840 whose description says what is wrong and where.
std::expected<nlohmann::json, Error> parseJSON(std::string_view text,
                                               std::size_t maximumDepth = kJSONMaximumDepth);

// Writes compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string writeJSON(const nlohmann::json& value);

}  // namespace platform
