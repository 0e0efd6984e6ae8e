/*
 * Builds responses, either from a received JSON object through the base constructor or directly
 * from user data.
 */
#include "KWXPC/KWXPCServiceResponse.h"

KWXPCServiceResponse::KWXPCServiceResponse(const nlohmann::json& dictionary)
    : KWXPCServiceNotification(dictionary) {}

std::shared_ptr<KWXPCServiceResponse> KWXPCServiceResponse::responseWithUserData(
    nlohmann::json userData) {
  auto response = std::make_shared<KWXPCServiceResponse>();
  response->setUserData(std::move(userData));
  return response;
}
