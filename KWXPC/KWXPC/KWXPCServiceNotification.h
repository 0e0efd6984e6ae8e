// An unsolicited notification from a service provider, and the base of the
// request and response payloads: what a message carries under "Content".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class KWXPCServiceNotification {
 public:
  KWXPCServiceNotification() = default;
  // Reads each field from its key; a value that is not an object, or an entry
  // of the wrong type, leaves the field absent.
  explicit KWXPCServiceNotification(const nlohmann::json& dictionary);
  virtual ~KWXPCServiceNotification() = default;
  KWXPCServiceNotification(const KWXPCServiceNotification&) = default;
  KWXPCServiceNotification& operator=(const KWXPCServiceNotification&) = default;
  KWXPCServiceNotification(KWXPCServiceNotification&&) = default;
  KWXPCServiceNotification& operator=(KWXPCServiceNotification&&) = default;

  const std::optional<std::string>& providerIdentifier() const { return providerIdentifier_; }
  void setProviderIdentifier(std::optional<std::string> value) {
    providerIdentifier_ = std::move(value);
  }
  const std::optional<std::string>& notificationName() const { return notificationName_; }
  void setNotificationName(std::optional<std::string> value) {
    notificationName_ = std::move(value);
  }
  const std::optional<nlohmann::json>& userData() const { return userData_; }
  void setUserData(std::optional<nlohmann::json> value) { userData_ = std::move(value); }

  // One entry per present field under its key.
  virtual nlohmann::json dictRepresentation() const;
  // "<<Class: 0x...>, Provider: p, Notification: n, User data: u>".
  virtual std::string description() const;

 protected:
  // The notification form of description() whatever the object's class.
  std::string notificationDescription() const;

 private:
  std::optional<std::string> providerIdentifier_;
  std::optional<std::string> notificationName_;
  std::optional<nlohmann::json> userData_;
};
