// The remote interface of the privileged helper service, which makes the
// user's LaunchAgents folder the user's own again. The service lies outside
// this program: it owns the well-known name HelperXPCServiceName on the
// session bus and exports kInterfaceName at platform::kXPCServiceObjectPath.
// Methods with a reply answer "(bsxs)": failed, error domain, code,
// description (see platform/XPCConnection.h); the one-way method answers
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/Error.h"
#include "platform/XPCConnection.h"

namespace installer {

class XPCServiceProtocol {
 public:
  using Reply = std::function<void(std::optional<platform::Error> error)>;

  static constexpr const char* kInterfaceName = "org.relaypaste.XPCServiceProtocol";
  // The method names, in the protocol's order.
  static constexpr const char* kInstallFileUtility = "installFileUtilityWithCompletion";
  static constexpr const char* kTerminateFileUtility = "terminateFileUtility";
  static constexpr const char* kFixLaunchAgentsFolderPermissions =
      "fixLaunchAgentsFolderPermissionsWithCompletion";
  // The D-Bus introspection of the interface, for services that implement it.
  static const char* introspectionXML();
  static platform::XPCInterface interface() { return {kInterfaceName}; }

  virtual ~XPCServiceProtocol() = default;
  // reply is called once; no error means success.
  virtual void installFileUtilityWithCompletion(Reply reply) = 0;
  virtual void terminateFileUtility() = 0;
  virtual void fixLaunchAgentsFolderPermissionsWithCompletion(Reply reply) = 0;

  // The remote-object proxy of a connection whose remote interface is this
  // one. The proxy keeps the connection alive.
  static std::shared_ptr<XPCServiceProtocol> remoteObjectProxy(
      std::shared_ptr<platform::XPCConnection> connection);
};

}  // namespace installer
