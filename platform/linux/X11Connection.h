// Inside the platform layer: connections to the X server of the desktop
// session. XCB rather than Xlib, because Xlib ends the process when its
// server goes away, and the agent must outlive a desktop session's restart.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <xcb/xcb.h>
// The XKB binding names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace platform::linux_input {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

template <typename Reply>
struct FreeReply {
  void operator()(Reply* reply) const { std::free(reply); }
};
// XCB replies are malloc'ed; this owns one.
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply<Reply>>;

// What a call answers while the server has stopped answering.
inline constexpr const char* kServerStopped = "the X server has stopped answering";

// The replies of one connection, each waited for no longer than kPatience.
// A server that has stopped (wedged, or held in a debugger) keeps its
// connections open and answers nothing; without a limit its caller's queue
// would wait for as long. Once a wait has given up, the connection counts as
// stalled: later waits end at once, unanswered, until the server has answered
// the request given up on. Use one per connection, from one thread at a time.
class PatientReplies {
 public:
  static constexpr std::chrono::seconds kPatience{2};

  // Whether the server answers: no wait has given up, or the request given
  // up on has been answered since (what has arrived is read, without waiting).
  bool answering(xcb_connection_t* connection);
  bool stalled() const { return givenUp_.has_value(); }

  // The reply to a request sent on the connection, as XCB's own function
  // for the request gives it; null for an error, a lost connection or a
  // stall (see stalled()), once patience has passed without an answer.
  template <typename Reply, typename Cookie>
  XcbReply<Reply> take(xcb_connection_t* connection, Cookie cookie,
                       std::chrono::milliseconds patience = kPatience) {
    return XcbReply<Reply>(static_cast<Reply*>(wait(connection, cookie.sequence, patience)));
  }

 private:
  void* wait(xcb_connection_t* connection, unsigned int sequence,
             std::chrono::milliseconds patience);

  std::optional<unsigned int> givenUp_;
};

// The display to connect to: the name given, else $DISPLAY. The text names it
// for messages ("no X display" when there is none).
std::optional<std::string> effectiveDisplayName(const std::optional<std::string>& displayName);

// Opens a connection; on failure answers what is missing, in a sentence
// fragment fit for a log line.
std::expected<XcbConnection, std::string> connectToDisplay(
    const std::optional<std::string>& displayName);

// A connection with the XKB extension set up, and the core keyboard's id.
struct XkbConnection {
  XcbConnection connection;
  std::int32_t keyboardDeviceId = -1;
  std::uint8_t firstXkbEvent = 0;
};
std::expected<XkbConnection, std::string> connectWithXkb(
    const std::optional<std::string>& displayName);

// Sends the requests queued and watches the connection, without sleeping,
// for a short moment or until something arrives. A thread that sleeps for
// a reply is woken only a while after the reply comes (tens of µs on a
// virtual machine), while a local server often answers within the moment.
// The caller's own wait for its reply follows, and sleeps as before when
// nothing has come. Call it only for requests just sent, whose replies
// cannot have been read yet. With one processor it only sends: the server
// needs that processor to answer.
void flushAndWatchBriefly(xcb_connection_t* connection);

// Asks the server for notices on this connection when the keyboard map is
// replaced or changed, and, with groupChanges, when the layout group
// changes; plain modifier changes (every Shift press) are left out. On
// refusal answers a sentence fragment fit for a log line.
std::expected<void, std::string> selectKeyboardNotices(const XkbConnection& connection,
                                                       bool groupChanges);

// Asks the server for notices on this connection whenever the parts of the
// keyboard state given change (XCB_XKB_STATE_PART_*), replacing the parts
// asked for before; none ends them. Sent without waiting for an answer.
void selectStateNotices(const XkbConnection& connection, std::uint16_t parts);

// Latches the real modifiers of latches and unlatches the other ones of
// affect (XCB_MOD_MASK_* bits), on the keyboard device and the devices
// attached to it: the XKB LatchLockState request, which the server answers
// only with an error (kept for xcb_request_check when checked). XCB's
// binding of that request has no field for the modifiers to latch (it
// sends zero there) and so can only unlatch.
xcb_void_cookie_t latchModifiers(xcb_connection_t* connection, xcb_xkb_device_spec_t device,
                                 std::uint8_t affect, std::uint8_t latches, bool checked);

}  // namespace platform::linux_input
