// The agent's general error, for outcomes that have no more specific error.
#pragma once

#include <cstdint>

#include "platform/Error.h"

namespace agent {

class CommonError : public platform::ErrorCases<CommonError> {
 public:
  enum class Case : std::int64_t { unknown = 0 };
  static constexpr const char* domain = "CommonError";

  static platform::Error unknown() {
    return platform::Error::withDescription(domain, 0, "Unknown error");
  }
};

}  // namespace agent
