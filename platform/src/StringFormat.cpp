/*
 * Expands a printf-like format by handing each recognised placeholder to the caller's render
 * function, which supplies the text. Anything it cannot match stays in the result as written, so
 * malformed input is not an error.
 */
#include "platform/StringFormat.h"

#include <optional>

namespace platform {
namespace {

// Digits and the dot count as flags, so "%-08.3lld" reaches render with flags "-08.3" and
// conversion 'd'; the "ll" is dropped.
bool isFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '.' ||
         (c >= '0' && c <= '9');
}

bool isLengthModifier(char c) {
  return c == 'l' || c == 'h' || c == 'q' || c == 'z' || c == 't' || c == 'j' || c == 'L';
}

}  // namespace

std::string formatString(std::string_view format, std::size_t argumentCount,
                         std::string_view conversions,
                         const std::function<std::string(const FormatPlaceholder&)>& render) {
  std::string result;
  result.reserve(format.size() + 32);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      result.push_back(format[i++]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      result.push_back('%');
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    std::optional<std::size_t> position;
    if (j + 1 < format.size() && format[j] >= '1' && format[j] <= '9' && format[j + 1] == '$') {
      position = static_cast<std::size_t>(format[j] - '1');
      j += 2;
    }
    const std::size_t flagsStart = j;
    while (j < format.size() && isFlag(format[j])) ++j;
    const std::string_view flags = format.substr(flagsStart, j - flagsStart);
    while (j < format.size() && isLengthModifier(format[j])) ++j;
    if (j >= format.size() || conversions.find(format[j]) == std::string_view::npos) {
      // Only the '%' is copied here; the scan resumes right after it, so the following characters
      // are treated as ordinary text.
      result.push_back('%');
      ++i;
      continue;
    }
    // An explicit position leaves the running count alone: "%2$s %s" uses argument 1, then
    // argument 0.
    const std::size_t argument = position ? *position : next++;
    if (argument < argumentCount) {
      result += render({argument, flags, format[j]});
    } else {
      result.append(format.substr(i, j + 1 - i));
    }
    i = j + 1;
  }
  return result;
}

}  // namespace platform
