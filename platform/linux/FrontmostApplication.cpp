#include "FrontmostApplication.h"

#include <cstring>
#include <deque>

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

// One step of the walk: a window's WM_CLASS and its parent, asked for
// together (the parent is needed only when the window has no WM_CLASS). A
// reply that is not taken is discarded when the step goes.
class Step {
 public:
  Step(xcb_connection_t* c, PatientReplies& replies, xcb_window_t window)
      : c_(c),
        replies_(replies),
        window_(window),
        classCookie_(
            xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256)),
        treeCookie_(xcb_query_tree(c, window)) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() {
    if (classPending_) xcb_discard_reply(c_, classCookie_.sequence);
    if (treePending_) xcb_discard_reply(c_, treeCookie_.sequence);
  }

  xcb_window_t window() const { return window_; }
  XcbReply<xcb_get_property_reply_t> takeClass() {
    classPending_ = false;
    return replies_.take<xcb_get_property_reply_t>(c_, classCookie_);
  }
  XcbReply<xcb_query_tree_reply_t> takeTree() {
    treePending_ = false;
    return replies_.take<xcb_query_tree_reply_t>(c_, treeCookie_);
  }

 private:
  xcb_connection_t* c_;
  PatientReplies& replies_;
  xcb_window_t window_;
  xcb_get_property_cookie_t classCookie_;
  xcb_query_tree_cookie_t treeCookie_;
  bool classPending_ = true;
  bool treePending_ = true;
};

std::optional<std::vector<std::string>> wmClass(Step& step) {
  auto reply = step.takeClass();
  if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
  return classNames(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    xcb_get_property_value_length(reply.get()));
}

}  // namespace

X11FrontmostApplication::X11FrontmostApplication(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

std::expected<void, std::string> X11FrontmostApplication::ensureConnected() {
  if (connection_) {
    // Reading what has arrived, without waiting, drops what the server sent
    // unasked and shows a server that went away: it closed its end.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
    }
    if (!xcb_connection_has_error(connection_.get())) {
      if (!replies_.answering(connection_.get())) {
        return std::unexpected(std::string(kServerStopped));
      }
      return {};
    }
  }
  connection_.reset();
  replies_ = {};
  lastWalk_.clear();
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

std::size_t X11FrontmostApplication::dropQueuedEvents() {
  std::lock_guard lock(mutex_);
  return dropQueuedEventsLocked();
}

std::size_t X11FrontmostApplication::dropQueuedEventsLocked() {
  if (!connection_) return 0;
  std::size_t dropped = 0;
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection_.get())}) {
    ++dropped;
  }
  return dropped;
}

std::expected<std::vector<std::string>, std::string>
X11FrontmostApplication::frontmostApplicationNames() {
  std::lock_guard lock(mutex_);
  auto names = lookUp();
  // A server that went away after the check shows in the lookup's answers;
  // it may be back (restarted), so it is asked once more afresh.
  if (!names && connection_ && xcb_connection_has_error(connection_.get())) names = lookUp();
  // What was read with the replies is not needed.
  dropQueuedEventsLocked();
  return names;
}

std::expected<std::vector<std::string>, std::string> X11FrontmostApplication::lookUp() {
  if (auto ready = ensureConnected(); !ready) return std::unexpected(ready.error());
  xcb_connection_t* c = connection_.get();

  // Requests are sent together and then waited for, so that a lookup costs
  // one round trip per batch rather than one per request. The input focus is
  // asked for with the active window and used only when no window manager
  // names an active window. The windows the last lookup walked are asked
  // about in the same batch: usually the focus has not moved, and the walk
  // then needs no further round trip. Their answers come from this batch,
  // so they are as current as answers asked for one by one.
  const auto activeCookie =
      xcb_get_property(c, 0, root_, activeWindowAtom_, XCB_ATOM_WINDOW, 0, 1);
  const auto focusCookie = xcb_get_input_focus(c);
  std::deque<Step> guessed;
  for (xcb_window_t window : lastWalk_) guessed.emplace_back(c, replies_, window);
  lastWalk_.clear();
  flushAndWatchBriefly(c);

  xcb_window_t window = XCB_NONE;
  auto active = replies_.take<xcb_get_property_reply_t>(c, activeCookie);
  if (active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
      xcb_get_property_value_length(active.get()) >= 4) {
    window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    xcb_discard_reply(c, focusCookie.sequence);
  } else {
    auto focus = replies_.take<xcb_get_input_focus_reply_t>(c, focusCookie);
    if (!focus) {
      return std::unexpected(
          std::string(replies_.stalled() ? kServerStopped : "the X server does not answer"));
    }
    window = focus->focus;
  }
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
    return std::unexpected(std::string("no window has the keyboard focus"));
  }
  std::vector<xcb_window_t> walk;
  for (int step = 0; step < kMostAncestors && window != XCB_NONE && window != root_; ++step) {
    if (!guessed.empty() && guessed.front().window() != window) guessed.clear();
    std::optional<Step> fresh;
    if (guessed.empty()) fresh.emplace(c, replies_, window);
    Step& current = fresh ? *fresh : guessed.front();
    walk.push_back(window);
    if (auto names = wmClass(current)) {
      lastWalk_ = std::move(walk);
      return *names;
    }
    auto tree = current.takeTree();
    if (!fresh) guessed.pop_front();
    if (!tree) break;  // the window is gone
    window = tree->parent;
  }
  lastWalk_ = std::move(walk);
  if (replies_.stalled()) return std::unexpected(std::string(kServerStopped));
  if (xcb_connection_has_error(c)) {
    return std::unexpected(std::string("the connection to the X server was lost"));
  }
  return std::vector<std::string>{};
}

}  // namespace platform::linux_input
