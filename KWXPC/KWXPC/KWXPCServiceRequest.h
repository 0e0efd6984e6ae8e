// A request to a service provider's operation, and the completion through
// which whoever handles it answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KWXPC/KWXPCServiceNotification.h"
#include "platform/Error.h"

class KWXPCServiceResponse;

// Called exactly once per request, on the main thread: with an error for a
// failure, without one for a success (the response may be absent then).
using KWXPCServiceRequestCompletionHandler = std::function<void(
    std::shared_ptr<KWXPCServiceResponse> response, std::optional<platform::Error> error)>;

class KWXPCServiceRequest : public KWXPCServiceNotification {
 public:
  KWXPCServiceRequest() = default;
  explicit KWXPCServiceRequest(const nlohmann::json& dictionary);

  const std::optional<std::string>& operationIdentifier() const { return operationIdentifier_; }
  void setOperationIdentifier(std::optional<std::string> value) {
    operationIdentifier_ = std::move(value);
  }

  nlohmann::json dictRepresentation() const override;
  // "<notification description, Operation Identifier: op>".
  std::string description() const override;

 private:
  std::optional<std::string> operationIdentifier_;
};
