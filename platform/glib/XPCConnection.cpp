// XPCConnection over GDBus: the service is a well-known name on the session
// bus exporting its remote interface at kXPCServiceObjectPath.
#include <gio/gio.h>

#include <atomic>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/XPCConnection.h"

namespace platform {
namespace {

Error fromGError(const GError* error) {
  // A D-Bus error keeps its bus name (org.freedesktop.DBus.Error.*) beside
  // GLib's domain and code, and loses the name's prefix in the message.
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  nlohmann::json userInfo = {{NSLocalizedDescriptionKey, copy->message ? copy->message : ""}};
  g_error_free(copy);
  gchar* name = g_dbus_error_encode_gerror(error);
  userInfo["DBusErrorName"] = name;
  g_free(name);
  return Error(g_quark_to_string(error->domain), error->code, std::move(userInfo));
}

// The connection is created on resume() and released with the last user.
class GDBusXPCConnection final : public XPCConnection,
                                 public std::enable_shared_from_this<GDBusXPCConnection> {
 public:
  explicit GDBusXPCConnection(std::string serviceName) : serviceName_(std::move(serviceName)) {}
  ~GDBusXPCConnection() override {
    if (bus_) g_object_unref(bus_);
  }

  void setRemoteObjectInterface(XPCInterface interface) override {
    std::lock_guard lock(mutex_);
    interface_ = std::move(interface);
  }

  void setReplyTimeout(std::chrono::milliseconds timeout) override {
    timeoutMilliseconds_ = static_cast<int>(timeout.count());
  }

  void resume() override {
    std::lock_guard lock(mutex_);
    if (bus_ || invalidated_) return;
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      resumeError_ = fromGError(error);
      g_error_free(error);
    }
  }

  void sendMessage(const std::string& method, ReplyBlock reply) override {
    // The blocking call runs on the global queue, so a caller on any thread
    // (an operation queue has no GLib loop) gets its reply there.
    auto self = shared_from_this();
    DispatchQueue::global().async([self, method, reply = std::move(reply)] {
      reply(self->call(method));
    });
  }

  void sendOneWayMessage(const std::string& method) override {
    auto [bus, interface, error] = snapshot();
    if (!bus) return;
    g_dbus_connection_call(bus, serviceName_.c_str(), kXPCServiceObjectPath, interface.c_str(),
                           method.c_str(), nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  void invalidate() override {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
  }

 private:
  struct Snapshot {
    GDBusConnection* bus;  // a new reference, or null
    std::string interface;
    std::optional<Error> error;
  };

  Snapshot snapshot() {
    std::lock_guard lock(mutex_);
    if (invalidated_) {
      return {nullptr, {}, Error::withDescription(NSCocoaErrorDomain, 4099,
                                                  "The connection to service named " +
                                                      serviceName_ + " was invalidated.")};
    }
    if (!bus_) {
      return {nullptr, {}, resumeError_.value_or(Error::withDescription(
                               NSCocoaErrorDomain, 4099,
                               "The connection to service named " + serviceName_ +
                                   " was not resumed."))};
    }
    return {static_cast<GDBusConnection*>(g_object_ref(bus_)), interface_.name, std::nullopt};
  }

  std::optional<Error> call(const std::string& method) {
    auto [bus, interface, error] = snapshot();
    if (!bus) return error;
    GError* callError = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        bus, serviceName_.c_str(), kXPCServiceObjectPath, interface.c_str(), method.c_str(),
        nullptr, G_VARIANT_TYPE(XPCReplyError::kSignature),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMilliseconds_.load(), nullptr, &callError);
    g_object_unref(bus);
    if (!result) {
      Error failure = fromGError(callError);
      g_error_free(callError);
      return failure;
    }
    std::optional<Error> remote;
    gboolean failed = FALSE;
    const gchar* domain = nullptr;
    gint64 code = 0;
    const gchar* description = nullptr;
    g_variant_get(result, "(b&sx&s)", &failed, &domain, &code, &description);
    if (failed) remote = Error::withDescription(domain, code, description);
    g_variant_unref(result);
    return remote;
  }

  const std::string serviceName_;
  std::mutex mutex_;
  XPCInterface interface_;
  GDBusConnection* bus_ = nullptr;
  std::optional<Error> resumeError_;
  bool invalidated_ = false;
  std::atomic<int> timeoutMilliseconds_{30000};
};

}  // namespace

std::shared_ptr<XPCConnection> XPCConnection::make(std::string serviceName) {
  return std::make_shared<GDBusXPCConnection>(std::move(serviceName));
}

}  // namespace platform
