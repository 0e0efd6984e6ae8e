// The answer of a service provider to a request.
#pragma once

#include <memory>

#include "KWXPC/KWXPCServiceNotification.h"

class KWXPCServiceResponse : public KWXPCServiceNotification {
 public:
  KWXPCServiceResponse() = default;
  explicit KWXPCServiceResponse(const nlohmann::json& dictionary);

  // A new response whose user data is the value and whose other fields are empty.
  static std::shared_ptr<KWXPCServiceResponse> responseWithUserData(nlohmann::json userData);
};
