/*
 * Answers which keyboard layout is in force and reports when that may have changed. A query
 * compiles the X server's current keymap over a connection kept between calls, reads the effective
 * layout group from it, and falls back to configured layout names when the server gives no result.
 * The change watcher has its own connection, whose descriptor wakes the main run loop; it cycles
 * through connect, arm and readable, and a failure at connecting or reading goes through lost,
 * which schedules the next connect.
 */
#include "InputSource.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <expected>
#include <vector>

#include "RunLoopImpl.h"
#include "X11Connection.h"
#include "XkbHandles.h"
#include "XkbLayout.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/ProcessInfo.h"

namespace platform::linux_input {

struct XkbInputSourceBackend::Server {
  XkbConnection xkb;
  std::unique_ptr<xkb_context, ContextUnref> context;
};

XkbInputSourceBackend::XkbInputSourceBackend(std::optional<std::string> displayName,
                                             std::filesystem::path keyboardConfiguration)
    : displayName_(std::move(displayName)),
      keyboardConfiguration_(std::move(keyboardConfiguration)) {}

// Defined here, where Server is complete, because the unique_ptr to it cannot be destroyed from
// the header's forward declaration.
XkbInputSourceBackend::~XkbInputSourceBackend() = default;

std::optional<KeyboardInputSource> XkbInputSourceBackend::fromServer() {
  // A connection to a server that has gone shows it only once asked; the
  // server may be back (restarted), so that is asked once more afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto source = fromServerOnce()) return source;
    // Only a broken connection earns the second attempt, in which fromServerOnce drops it and
    // connects anew. When connecting itself failed, server_ is null and the answer is none at
    // once.
    if (!server_ || !xcb_connection_has_error(server_->xkb.connection.get())) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<KeyboardInputSource> XkbInputSourceBackend::fromServerOnce() {
  if (server_ && xcb_connection_has_error(server_->xkb.connection.get())) server_.reset();
  if (!server_) {
    auto connected = connectWithXkb(displayName_);
    if (!connected) return std::nullopt;
    auto fresh = std::make_unique<Server>();
    fresh->xkb = std::move(*connected);
    fresh->context.reset(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES));
    if (!fresh->context) return std::nullopt;
    // Stored only once both connection and context exist, so a failure above leaves server_ null
    // and the next call starts over.
    server_ = std::move(fresh);
  }
  xcb_connection_t* c = server_->xkb.connection.get();
  const std::int32_t device = server_->xkb.keyboardDeviceId;
  // Compiled afresh on each call, so a keymap replaced since the last one is seen without
  // listening for notices.
  std::unique_ptr<xkb_keymap, KeymapUnref> keymap(xkb_x11_keymap_new_from_device(
      server_->context.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::nullopt;
  std::unique_ptr<xkb_state, StateUnref> state(
      xkb_x11_state_new_from_device(keymap.get(), c, device));
  if (!state) return std::nullopt;
  const xkb_layout_index_t active =
      xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  return inputSourceForKeymap(keymap.get(), active);
}

std::optional<KeyboardInputSource> XkbInputSourceBackend::currentKeyboardInputSource() {
  // Held across the server's round trips too, so concurrent callers wait for one another and never
  // share the connection.
  std::lock_guard lock(mutex_);
  if (auto source = fromServer()) return source;
  auto names = configuredLayoutNames([](const char* name) { return environmentValue(name); },
                                     keyboardConfiguration_);
  return inputSourceForLayoutNames(names);
}

// The change watcher -----------------------------------------------------------

namespace {

std::expected<XkbConnection, std::string> connectForNotices(
    const std::optional<std::string>& displayName) {
  auto connected = connectWithXkb(displayName);
  if (!connected) return std::unexpected(connected.error());
  // A connection that cannot get notices counts as a failure, so that the caller retries.
  if (auto selected = selectKeyboardNotices(*connected, true); !selected)
    return std::unexpected(selected.error());
  return std::move(*connected);
}

}  // namespace

struct XkbChangeWatcher::State {
  State(XkbConnection connection, std::shared_ptr<RunLoop> mainLoop)
      : xkb(std::move(connection)),
        loop(std::move(mainLoop)),
        watch(loop->impl().watchDescriptor(xcb_get_file_descriptor(xkb.connection.get()))) {}
  // The descriptor belongs to the XCB connection, which closes it after
  // the watch has gone.
  ~State() { watch.reset(); }

  // The order of these members matters: watch is initialised from xkb's descriptor and from loop.
  XkbConnection xkb;
  // Held so that the loop outlives the watch on it.
  std::shared_ptr<RunLoop> loop;
  std::unique_ptr<DescriptorWatch> watch;
};

std::shared_ptr<XkbChangeWatcher> XkbChangeWatcher::start(std::optional<std::string> displayName,
                                                          std::function<void()> onChange,
                                                          std::chrono::milliseconds retryInterval) {
  auto watcher = std::make_shared<XkbChangeWatcher>(std::move(displayName), std::move(onChange),
                                                    retryInterval);
  // Called after construction because weak_from_this yields nothing inside the constructor. With
  // false, an immediate success does not call onChange; if this attempt fails, the retry that
  // succeeds does.
  watcher->connect(false);
  return watcher;
}

XkbChangeWatcher::XkbChangeWatcher(std::optional<std::string> displayName,
                                   std::function<void()> onChange,
                                   std::chrono::milliseconds retryInterval)
    : displayName_(std::move(displayName)),
      onChange_(std::move(onChange)),
      retryInterval_(retryInterval) {}

XkbChangeWatcher::~XkbChangeWatcher() = default;

void XkbChangeWatcher::connect(bool afterOutage) {
  auto connected = connectForNotices(displayName_);
  if (!connected) {
    lost(connected.error());
    return;
  }
  state_ = std::make_unique<State>(std::move(*connected), RunLoop::main());
  arm();
  if (outageLogged_) log("Input source: keyboard layout changes are watched again");
  outageLogged_ = false;
  // What the keys type may have changed while nothing was watched.
  if (afterOutage && onChange_) onChange_();
}

void XkbChangeWatcher::lost(const std::string& reason) {
  // Ends the watch and closes the connection before the retry, so isWatching is false meanwhile.
  // An outage spanning five retries is logged once, as the flag clears only on success.
  state_.reset();
  if (!outageLogged_) {
    outageLogged_ = true;
    log("Input source: keyboard layout changes are not watched: " + reason +
        "; trying again every " + std::to_string(retryInterval_.count()) + " ms");
  }
  std::weak_ptr<XkbChangeWatcher> weak = weak_from_this();
  // The weak pointer lets a watcher destroyed before the delay ends stay dead; the retry then does
  // nothing.
  DispatchQueue::main().asyncAfter(retryInterval_, [weak] {
    if (auto self = weak.lock()) self->connect(true);
  });
}

void XkbChangeWatcher::arm() {
  if (!state_->watch) return;
  std::weak_ptr<XkbChangeWatcher> weak = weak_from_this();
  state_->watch->wait(DescriptorWatch::Readiness::Readable, [weak] {
    if (auto self = weak.lock()) self->readable();
  });
}

void XkbChangeWatcher::readable() {
  xcb_connection_t* c = state_->xkb.connection.get();
  bool changed = false;
  // Drained completely, since events XCB has already queued no longer make the descriptor
  // readable.
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
    // The mask removes the bit that marks an event sent by another client: 213 & 0x7F is 85.
    if ((event->response_type & 0x7F) == state_->xkb.firstXkbEvent) changed = true;
  }
  // Checked after polling, which is what reveals a closed connection. A change seen in this batch
  // is not lost: the reconnect calls onChange.
  if (xcb_connection_has_error(c)) {
    lost("the X connection closed");
    return;
  }
  if (changed && onChange_) onChange_();
  // The handler's strong reference keeps this watcher alive through onChange.
  if (state_) arm();
}

}  // namespace platform::linux_input
