// The system's version number: major.minor.patch, three signed 64-bit
// integers, read leniently from text and ordered by a weighted sum.
//
// A plain value: copy it and use it from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace RQFoundation {

class SemanticVersion {
 public:
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  constexpr SemanticVersion() = default;
  constexpr SemanticVersion(std::int64_t major, std::int64_t minor, std::int64_t patch)
      : major(major), minor(minor), patch(patch) {}

  // Pieces are split at "." with empty ones dropped; major and minor must
  // read as integers (an optional sign, decimal digits, 64-bit range); a
  // missing or unreadable patch is 0; pieces after the third are ignored.
  static std::optional<SemanticVersion> fromString(std::string_view text);

  // "1.4.0"; negative fields keep their sign.
  std::string stringValue() const;
  std::string description() const { return stringValue(); }

  // Same major version.
  bool isBackwardsCompatible(const SemanticVersion& other) const { return major == other.major; }

  // Encodes the text form as one JSON string.
  nlohmann::json encode() const;
  // Decodes one string value: text that is no version gives 0.0.0; a value
  // that is not a string is the decoder's error (NSCocoaErrorDomain 4864).
  static std::expected<SemanticVersion, platform::Error> decode(const nlohmann::json& value);

  // Field-wise equality; the ordering is by weight, so 1.10.0 and 2.0.0 are
  // neither less nor greater than each other and still not equal.
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
  // The weight major * 1000 + minor * 100 + patch is compared exactly, in
  // wider arithmetic, so fields near the 64-bit limits order correctly too.
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
  friend bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
  friend bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }
};

std::ostream& operator<<(std::ostream& stream, const SemanticVersion& version);

// Writing into nlohmann::json: the string form. Reading is decode(), so that a
// value of the wrong kind is an error value and never an exception.
void to_json(nlohmann::json& json, const SemanticVersion& version);

}  // namespace RQFoundation
