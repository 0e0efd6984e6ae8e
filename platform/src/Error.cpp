/*
 * Builds error values from a domain, a code and a JSON dictionary of details, and turns them into
 * text. The factories store their message under the localized description key, where
 * localizedDescription looks first. An error may share ownership of the one that caused it, and
 * description prints that chain.
 */
#include "platform/Error.h"

#include <cstring>

namespace platform {

Error::Error(std::string domain, std::int64_t code, nlohmann::json userInfo,
             std::shared_ptr<const Error> underlyingError)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(userInfo.is_object() ? std::move(userInfo) : nlohmann::json::object()),
      underlyingError_(std::move(underlyingError)) {}

Error Error::posix(int errnum, std::string description) {
  if (description.empty()) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    description = ::strerror_r(errnum, buffer, sizeof buffer);
  }
  return withDescription(NSPOSIXErrorDomain, errnum, std::move(description));
}

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
  // The double braces make an object with one entry; a single pair would make a two-element array,
  // which the constructor discards.
  return Error(std::move(domain), code, {{NSLocalizedDescriptionKey, std::move(description)}});
}

std::string Error::localizedDescription() const {
  if (auto it = userInfo_.find(NSLocalizedDescriptionKey);
      it != userInfo_.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

std::string Error::localizedFailureReason() const {
  if (auto it = userInfo_.find(NSLocalizedFailureReasonErrorKey);
      it != userInfo_.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return {};
}

std::string Error::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                     localizedDescription() + "\"";
  if (!userInfo_.empty()) {
    // With the replace handler, invalid UTF-8 is substituted; the default handler would throw.
    text += " UserInfo=" + userInfo_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (underlyingError_) text += " {" + underlyingError_->description() + "}";
  return text;
}

}  // namespace platform
