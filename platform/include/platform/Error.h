// The error value that crosses every interface of the system: a domain, a
// signed code and a user info, with an underlying error kept beside it.
//
// The user info is a JSON object because it travels to peers (a client reads
// an error answer's user info); the underlying error never travels and so is
// held apart from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace platform {

// The platform's standard user-info keys. Peers read these exact texts.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

// Domains of errors that the platform layer itself produces.
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";

class Error {
 public:
  Error() = default;
  Error(std::string domain, std::int64_t code, nlohmann::json userInfo = nlohmann::json::object(),
        std::shared_ptr<const Error> underlyingError = nullptr);

  // An error of NSPOSIXErrorDomain for an errno value; the description is
  // strerror's text unless one is given.
  static Error posix(int errnum, std::string description = {});
  // An error with only a localized description.
  static Error withDescription(std::string domain, std::int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  // Always a JSON object (possibly empty).
  const nlohmann::json& userInfo() const { return userInfo_; }
  nlohmann::json& userInfo() { return userInfo_; }
  const std::shared_ptr<const Error>& underlyingError() const { return underlyingError_; }
  void setUnderlyingError(std::shared_ptr<const Error> error) { underlyingError_ = std::move(error); }

  // The NSLocalizedDescription entry when it is a string, otherwise the
  // platform's generic text naming domain and code.
  std::string localizedDescription() const;
  // The NSLocalizedFailureReason entry, or empty.
  std::string localizedFailureReason() const;
  // The text form used in log lines: "Error Domain=D Code=C "description"".
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.userInfo_ == b.userInfo_;
  }

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  nlohmann::json userInfo_ = nlohmann::json::object();
  std::shared_ptr<const Error> underlyingError_;
};

// The base of an error type with cases: Self names its `domain` and an
// enumeration `Case` whose values are the codes, and gains
// Self::matches(error, errorCase), whether a platform error is that case.
template <typename Self>
struct ErrorCases {
  template <typename Case>
  static bool matches(const Error& error, Case errorCase) {
    static_assert(std::is_same_v<Case, typename Self::Case>, "a case of this error type");
    return error.domain() == Self::domain && error.code() == static_cast<std::int64_t>(errorCase);
  }
  // Holds nothing, so that Self may default its own comparison.
  friend bool operator==(const ErrorCases&, const ErrorCases&) = default;
};

}  // namespace platform
