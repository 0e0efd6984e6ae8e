#include "FrontmostApplication.h"

#include <cstring>

namespace platform::linux_input {
namespace {

// How far up the window tree the input focus is followed to a window that
// names its application (a toolkit often focuses a child window).
constexpr int kMostAncestors = 16;

template <typename Reply>
XcbReply<Reply> take(Reply* reply) {
  return XcbReply<Reply>(reply);
}

// The two NUL-terminated strings of a WM_CLASS value; empty ones are left out.
std::vector<std::string> classNames(const char* bytes, int length) {
  std::vector<std::string> names;
  int start = 0;
  for (int i = 0; i <= length; ++i) {
    if (i == length || bytes[i] == '\0') {
      if (i > start) names.emplace_back(bytes + start, bytes + i);
      start = i + 1;
    }
  }
  return names;
}

xcb_get_property_cookie_t requestWmClass(xcb_connection_t* c, xcb_window_t window) {
  return xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
}

std::optional<std::vector<std::string>> wmClass(xcb_connection_t* c,
                                                xcb_get_property_cookie_t cookie) {
  auto reply = take(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
  return classNames(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    xcb_get_property_value_length(reply.get()));
}

}  // namespace

X11FrontmostApplication::X11FrontmostApplication(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

std::expected<void, std::string> X11FrontmostApplication::ensureConnected() {
  if (connection_ && !xcb_connection_has_error(connection_.get())) return {};
  connection_.reset();
  auto connected = connectToDisplay(displayName_);
  if (!connected) return std::unexpected(connected.error());
  xcb_connection_t* c = connected->get();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return std::unexpected(std::string("the X server has no screen"));
  constexpr const char* kActiveWindow = "_NET_ACTIVE_WINDOW";
  auto atom = take(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, std::strlen(kActiveWindow), kActiveWindow), nullptr));
  if (!atom) return std::unexpected(std::string("the X server does not answer"));
  root_ = screen->root;
  activeWindowAtom_ = atom->atom;
  connection_ = std::move(*connected);
  return {};
}

std::expected<std::vector<std::string>, std::string>
X11FrontmostApplication::frontmostApplicationNames() {
  std::lock_guard lock(mutex_);
  if (auto ready = ensureConnected(); !ready) return std::unexpected(ready.error());
  xcb_connection_t* c = connection_.get();

  // Each step sends the requests it may need together and then waits, so that
  // the answer costs one round trip per step rather than one per request. The
  // input focus is asked for with the active window and used only when no
  // window manager names an active window.
  xcb_window_t window = XCB_NONE;
  const auto activeCookie =
      xcb_get_property(c, 0, root_, activeWindowAtom_, XCB_ATOM_WINDOW, 0, 1);
  const auto focusCookie = xcb_get_input_focus(c);
  auto active = take(xcb_get_property_reply(c, activeCookie, nullptr));
  if (active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
      xcb_get_property_value_length(active.get()) >= 4) {
    window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    xcb_discard_reply(c, focusCookie.sequence);
  } else {
    auto focus = take(xcb_get_input_focus_reply(c, focusCookie, nullptr));
    if (!focus) return std::unexpected(std::string("the X server does not answer"));
    window = focus->focus;
  }
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
    return std::unexpected(std::string("no window has the keyboard focus"));
  }
  // A window's WM_CLASS and its parent are asked for together; the parent is
  // needed only when the window has no WM_CLASS.
  for (int step = 0; step < kMostAncestors && window != XCB_NONE && window != root_; ++step) {
    const auto classCookie = requestWmClass(c, window);
    const auto treeCookie = xcb_query_tree(c, window);
    if (auto names = wmClass(c, classCookie)) {
      xcb_discard_reply(c, treeCookie.sequence);
      return *names;
    }
    auto tree = take(xcb_query_tree_reply(c, treeCookie, nullptr));
    if (!tree) break;  // the window is gone
    window = tree->parent;
  }
  if (xcb_connection_has_error(c)) {
    return std::unexpected(std::string("the connection to the X server was lost"));
  }
  return std::vector<std::string>{};
}

}  // namespace platform::linux_input
