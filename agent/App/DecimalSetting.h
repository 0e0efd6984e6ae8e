// The agent's numeric environment settings: a decimal integer with an
// optional sign, then digits, and nothing else around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// The value text names, or none when it is not such a number or lies
// outside smallest..largest.
std::optional<std::int64_t> decimalSetting(std::string_view text, std::int64_t smallest,
                                           std::int64_t largest);

}  // namespace agent
