/*
 * Validates the text character by character first, because std::from_chars on its own refuses a
 * leading plus and stops without an error at trailing characters.
 */
#include "App/DecimalSetting.h"

#include <charconv>

namespace agent {

std::optional<std::int64_t> decimalSetting(std::string_view text, std::int64_t smallest,
                                           std::int64_t largest) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // With one sign removed, a second one is refused here: "+-5" gives none.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for any integer: certainly outside the range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The value is never negative before this, so the negation cannot overflow.
  if (negative) value = -value;
  if (value < smallest || value > largest) return std::nullopt;
  return value;
}

}  // namespace agent
