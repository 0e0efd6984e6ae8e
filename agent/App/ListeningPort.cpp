/*
 * Turns an optional text into a port number, falling back to the default for anything that is not
 * a whole decimal number within the limits. The environment variant only fetches the text.
 */
#include "App/ListeningPort.h"

#include <charconv>
#include <string>

#include "platform/ProcessInfo.h"

namespace agent {

std::uint16_t listeningPort(std::optional<std::string_view> portVariable) {
  if (!portVariable) return kDefaultListeningPort;
  std::string_view text = *portVariable;
  bool negative = false;
  // std::from_chars accepts no leading '+', so the sign is taken off by hand: "+2000" gives 2000.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return kDefaultListeningPort;
  // Rejects spaces, a second sign and trailing letters, so "80a" and "--5" give the default.
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultListeningPort;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for any integer: certainly outside the range.
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultListeningPort;
  // "-2000" becomes -2000 and fails the lower limit below.
  if (negative) value = -value;
  if (value < kSmallestListeningPort || value > kLargestListeningPort) return kDefaultListeningPort;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t listeningPortFromEnvironment() {
  auto value = platform::environmentValue("Port");
  if (!value) return listeningPort(std::nullopt);
  return listeningPort(std::string_view(*value));
}

}  // namespace agent
