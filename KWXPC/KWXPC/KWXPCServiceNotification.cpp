/*
 * Reads the fields shared by notifications, requests and responses from a JSON object, and writes
 * them back under the same keys. Derived classes run this constructor and extend
 * dictRepresentation, so the shared entries are handled in one place. Absent and wrongly typed
 * texts both end up as absent fields.
 */
#include "KWXPC/KWXPCServiceNotification.h"

#include <cstdio>

#include "KWXPC/KWXPCConstants.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCNilObjectExtension.h"

namespace {

std::optional<std::string> stringEntry(const nlohmann::json& dictionary, const char* key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

KWXPCServiceNotification::KWXPCServiceNotification(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return;
  providerIdentifier_ = stringEntry(dictionary, KWXPCProviderIdentifierKey);
  notificationName_ = stringEntry(dictionary, KWXPCNotificationNameKey);
  // User data may be of whatever JSON type, so unlike the two texts it is not checked.
  if (auto it = dictionary.find(KWXPCServiceObjectUserDataKey); it != dictionary.end())
    userData_ = *it;
}

nlohmann::json KWXPCServiceNotification::dictRepresentation() const {
  nlohmann::json dictionary = nlohmann::json::object();
  NilObjectExtension::setObjectIfNotNil(dictionary, providerIdentifier_,
                                        KWXPCProviderIdentifierKey);
  NilObjectExtension::setObjectIfNotNil(dictionary, notificationName_, KWXPCNotificationNameKey);
  NilObjectExtension::setObjectIfNotNil(dictionary, userData_, KWXPCServiceObjectUserDataKey);
  return dictionary;
}

std::string KWXPCServiceNotification::notificationDescription() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // typeid of the dereferenced object gives its dynamic class, so a request is shown under its own
  // class name here.
  std::string object = "<" + KWXPCClassName(typeid(*this)) + ": " + address + ">";
  const KWXPCLogArgument arguments[] = {object, providerIdentifier_, notificationName_, userData_};
  return KWXPCFormat("<%@, Provider: %@, Notification: %@, User data: %@>", arguments);
}

// Kept apart from the non-virtual form so that an override can embed that form without calling
// itself.
std::string KWXPCServiceNotification::description() const { return notificationDescription(); }
