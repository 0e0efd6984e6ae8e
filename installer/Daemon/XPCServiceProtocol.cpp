/*
 * Turns the helper's three methods into messages on an XPC connection, using the method name
 * constants of the protocol class. Two of them pass the caller's reply on to the connection, which
 * reports the outcome; terminating the utility sends a message and expects nothing back. Callers
 * see only the abstract interface, as the proxy type is private to this code.
 */
#include "Daemon/XPCServiceProtocol.h"

namespace installer {
namespace {

class RemoteProxy final : public XPCServiceProtocol {
 public:
  explicit RemoteProxy(std::shared_ptr<platform::XPCConnection> connection)
      : connection_(std::move(connection)) {}

  void installFileUtilityWithCompletion(Reply reply) override {
    connection_->sendMessage(kInstallFileUtility, std::move(reply));
  }
  void terminateFileUtility() override { connection_->sendOneWayMessage(kTerminateFileUtility); }
  void fixLaunchAgentsFolderPermissionsWithCompletion(Reply reply) override {
    connection_->sendMessage(kFixLaunchAgentsFolderPermissions, std::move(reply));
  }

 private:
  std::shared_ptr<platform::XPCConnection> connection_;
};

}  // namespace

// The names are written out again here, so a renamed constant in the class needs the same change
// in this text. The four out arguments b, s, x, s spell the "(bsxs)" reply.
const char* XPCServiceProtocol::introspectionXML() {
  return R"xml(<node>
  <interface name="org.relaypaste.XPCServiceProtocol">
    <method name="installFileUtilityWithCompletion">
      <arg name="failed" type="b" direction="out"/>
      <arg name="domain" type="s" direction="out"/>
      <arg name="code" type="x" direction="out"/>
      <arg name="description" type="s" direction="out"/>
    </method>
    <method name="terminateFileUtility">
      <annotation name="org.freedesktop.DBus.Method.NoReply" value="true"/>
    </method>
    <method name="fixLaunchAgentsFolderPermissionsWithCompletion">
      <arg name="failed" type="b" direction="out"/>
      <arg name="domain" type="s" direction="out"/>
      <arg name="code" type="x" direction="out"/>
      <arg name="description" type="s" direction="out"/>
    </method>
  </interface>
</node>
)xml";
}

std::shared_ptr<XPCServiceProtocol> XPCServiceProtocol::remoteObjectProxy(
    std::shared_ptr<platform::XPCConnection> connection) {
  return std::make_shared<RemoteProxy>(std::move(connection));
}

}  // namespace installer
