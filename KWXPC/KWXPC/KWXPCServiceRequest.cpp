/*
 * Adds the operation identifier to the fields of a notification, for reading, writing and logging.
 * Each step lets the base do its part first.
 */
#include "KWXPC/KWXPCServiceRequest.h"

#include "KWXPC/KWXPCConstants.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCNilObjectExtension.h"

KWXPCServiceRequest::KWXPCServiceRequest(const nlohmann::json& dictionary)
    : KWXPCServiceNotification(dictionary) {
  if (!dictionary.is_object()) return;
  // An identifier that is not a string is treated as absent, which the base provider's
  // isSupportedRequest then rejects.
  if (auto it = dictionary.find(KWXPCOperationIdentifierKey);
      it != dictionary.end() && it->is_string())
    operationIdentifier_ = it->get<std::string>();
}

nlohmann::json KWXPCServiceRequest::dictRepresentation() const {
  nlohmann::json dictionary = KWXPCServiceNotification::dictRepresentation();
  NilObjectExtension::setObjectIfNotNil(dictionary, operationIdentifier_,
                                        KWXPCOperationIdentifierKey);
  return dictionary;
}

std::string KWXPCServiceRequest::description() const {
  // The base form is nested whole, so the text starts with "<<<", then the class name.
  const KWXPCLogArgument arguments[] = {notificationDescription(), operationIdentifier_};
  return KWXPCFormat("<%@, Operation Identifier: %@>", arguments);
}
