#include "RQFoundation/Versions/SemanticVersion.h"

#include <charconv>
#include <vector>

namespace RQFoundation {
namespace {

std::optional<std::int64_t> readInteger(std::string_view piece) {
  // An optional sign, then one or more digits and nothing else. from_chars
  // takes no "+" and would accept a bare sign-less "-"; check by hand.
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value still fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

__extension__ using Weight = __int128;

Weight weight(const SemanticVersion& version) {
  return static_cast<Weight>(version.major) * 1000 + static_cast<Weight>(version.minor) * 100 +
         static_cast<Weight>(version.patch);
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::fromString(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (dot == std::string_view::npos || pieces.size() == 3) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  auto major = readInteger(pieces[0]);
  auto minor = readInteger(pieces[1]);
  if (!major || !minor) return std::nullopt;
  std::int64_t patch = pieces.size() > 2 ? readInteger(pieces[2]).value_or(0) : 0;
  return SemanticVersion(*major, *minor, patch);
}

std::string SemanticVersion::stringValue() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) { return weight(a) < weight(b); }

nlohmann::json SemanticVersion::encode() const { return stringValue(); }

std::expected<SemanticVersion, platform::Error> SemanticVersion::decode(const nlohmann::json& value) {
  if (!value.is_string()) {
    // The platform's decoding error for a type mismatch.
    constexpr std::int64_t kCoderReadCorruptError = 4864;
    std::string found = value.is_null() ? "a null value" : std::string("a ") + value.type_name();
    return std::unexpected(platform::Error::withDescription(
        platform::NSCocoaErrorDomain, kCoderReadCorruptError,
        "Expected to decode String but found " + found + " instead."));
  }
  return fromString(value.get_ref<const std::string&>()).value_or(SemanticVersion(0, 0, 0));
}

std::ostream& operator<<(std::ostream& stream, const SemanticVersion& version) {
  return stream << version.stringValue();
}

void to_json(nlohmann::json& json, const SemanticVersion& version) { json = version.encode(); }

}  // namespace RQFoundation
