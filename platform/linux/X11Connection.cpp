#include "X11Connection.h"

#include <poll.h>
#include <sched.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <chrono>
#include <cstdlib>

#include "platform/ProcessInfo.h"

namespace platform::linux_input {
namespace {

// About twice a round trip to a local server on an idle machine.
constexpr std::chrono::microseconds kWatchMoment{100};

}  // namespace

void flushAndWatchBriefly(xcb_connection_t* connection) {
  if (xcb_flush(connection) <= 0) return;
  static const bool severalProcessors = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
  }();
  if (!severalProcessors) return;
  pollfd socket{xcb_get_file_descriptor(connection), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + kWatchMoment;
  do {
    if (::poll(&socket, 1, 0) != 0) return;
  } while (std::chrono::steady_clock::now() < end);
}

bool PatientReplies::answering(xcb_connection_t* connection) {
  if (!givenUp_) return true;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (!xcb_poll_for_reply(connection, *givenUp_, &reply, &error)) return false;
  std::free(reply);
  std::free(error);
  givenUp_.reset();
  return true;
}

void* PatientReplies::wait(xcb_connection_t* connection, unsigned int sequence,
                           std::chrono::milliseconds patience) {
  if (!answering(connection)) {
    xcb_discard_reply(connection, sequence);
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  xcb_flush(connection);
  pollfd socket{xcb_get_file_descriptor(connection), POLLIN, 0};
  for (;;) {
    // Reads what has arrived, without waiting; answers at once for a lost
    // connection.
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      givenUp_ = sequence;
      return nullptr;
    }
    ::poll(&socket, 1, static_cast<int>(left.count()));
  }
}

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

std::expected<void, std::string> selectKeyboardNotices(const XkbConnection& connection,
                                                       bool groupChanges) {
  xcb_connection_t* c = connection.connection.get();
  std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  if (groupChanges) events |= XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  const std::uint16_t mapParts =
      XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
      XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
      XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  const std::uint16_t groupParts = XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH |
                                   XCB_XKB_STATE_PART_GROUP_LOCK;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  if (groupChanges) {
    details.affectState = groupParts;
    details.stateDetails = groupParts;
  }
  auto cookie = xcb_xkb_select_events_aux_checked(
      c, static_cast<xcb_xkb_device_spec_t>(connection.keyboardDeviceId), events, 0, 0, mapParts,
      mapParts, &details);
  if (XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie)); error) {
    return std::unexpected(std::string("the X server refused the selection of keyboard notices"));
  }
  return {};
}

void selectStateNotices(const XkbConnection& connection, std::uint16_t parts) {
  xcb_connection_t* c = connection.connection.get();
  const auto device = static_cast<xcb_xkb_device_spec_t>(connection.keyboardDeviceId);
  const std::uint16_t which = XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  xcb_xkb_select_events_details_t details{};
  if (parts == 0) {
    xcb_xkb_select_events_aux(c, device, which, which, 0, 0, 0, &details);
    return;
  }
  // Every part, the highest one's bit and all below it.
  details.affectState = (XCB_XKB_STATE_PART_POINTER_BUTTONS << 1) - 1;
  details.stateDetails = parts;
  xcb_xkb_select_events_aux(c, device, which, 0, 0, 0, 0, &details);
}

xcb_void_cookie_t latchModifiers(xcb_connection_t* connection, xcb_xkb_device_spec_t device,
                                 std::uint8_t affect, std::uint8_t latches, bool checked) {
  // The request as the protocol lays it out; XCB fills in the opcodes and
  // the length.
  struct LatchLockState {
    std::uint8_t majorOpcode = 0;
    std::uint8_t minorOpcode = 0;
    std::uint16_t length = 0;
    xcb_xkb_device_spec_t deviceSpec;
    std::uint8_t affectModLocks = 0;
    std::uint8_t modLocks = 0;
    std::uint8_t lockGroup = 0;
    std::uint8_t groupLock = 0;
    std::uint8_t affectModLatches;
    std::uint8_t modLatches;
    std::uint8_t unused = 0;
    std::uint8_t latchGroup = 0;
    std::int16_t groupLatch = 0;
  };
  static_assert(sizeof(LatchLockState) == 16);
  static const xcb_protocol_request_t request = {
      .count = 2, .ext = &xcb_xkb_id, .opcode = XCB_XKB_LATCH_LOCK_STATE, .isvoid = 1};
  LatchLockState body;
  body.deviceSpec = device;
  body.affectModLatches = affect;
  body.modLatches = static_cast<std::uint8_t>(latches & affect);
  // XCB writes its own header into the two parts ahead of the ones given.
  iovec parts[4];
  parts[2].iov_base = &body;
  parts[2].iov_len = sizeof body;
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  return {xcb_send_request(connection, checked ? XCB_REQUEST_CHECKED : 0, parts + 2, &request)};
}

}  // namespace platform::linux_input
