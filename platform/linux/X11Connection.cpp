/*
 * Opens XCB connections in two stages: a display name is settled and connected to, and for
 * keyboard work the XKB extension is then set up on that same connection. Failures come back as
 * text in the error of the result, and the owning handle closes a half-prepared connection on an
 * early return.
 */
#include "X11Connection.h"

#include <xkbcommon/xkbcommon-x11.h>

#include "platform/ProcessInfo.h"

namespace platform::linux_input {

std::optional<std::string> effectiveDisplayName(const std::optional<std::string>& displayName) {
  if (displayName && !displayName->empty()) return displayName;
  auto fromEnvironment = environmentValue("DISPLAY");
  if (fromEnvironment && !fromEnvironment->empty()) return fromEnvironment;
  return std::nullopt;
}

std::expected<XcbConnection, std::string> connectToDisplay(
    const std::optional<std::string>& displayName) {
  auto name = effectiveDisplayName(displayName);
  if (!name) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
  // xcb_connect does not answer null on failure: it yields an object that carries the error and
  // must still be disconnected, which the handle does.
  XcbConnection connection(xcb_connect(name->c_str(), nullptr));
  if (xcb_connection_has_error(connection.get())) {
    return std::unexpected("the X display \"" + *name + "\" cannot be opened");
  }
  return connection;
}

std::expected<XkbConnection, std::string> connectWithXkb(
    const std::optional<std::string>& displayName) {
  auto connection = connectToDisplay(displayName);
  if (!connection) return std::unexpected(connection.error());
  XkbConnection result;
  result.connection = std::move(*connection);
  std::uint16_t major = 0, minor = 0;
  std::uint8_t firstError = 0;
  // The server assigns the event base at run time, so it is kept for recognising XKB events later.
  if (!xkb_x11_setup_xkb_extension(result.connection.get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                   &result.firstXkbEvent, &firstError)) {
    return std::unexpected(std::string("the X server has no usable XKB extension"));
  }
  result.keyboardDeviceId = xkb_x11_get_core_keyboard_device_id(result.connection.get());
  if (result.keyboardDeviceId < 0) {
    return std::unexpected(std::string("the X server names no core keyboard"));
  }
  return result;
}

}  // namespace platform::linux_input
