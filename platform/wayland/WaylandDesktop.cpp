#include "WaylandDesktop.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>

#include "RunLoopImpl.h"
#include "linux/XkbLayout.h"
#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace platform::wayland_input {
namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(2);

std::unique_ptr<xkb_keymap, linux_input::KeymapUnref> compileKeymap(const std::string& text) {
  std::unique_ptr<xkb_context, linux_input::ContextUnref> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context || text.empty()) return nullptr;
  return std::unique_ptr<xkb_keymap, linux_input::KeymapUnref>(xkb_keymap_new_from_string(
      context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::string compositorOf(const std::string& display) {
  return "the Wayland compositor of display \"" + display + "\"";
}

}  // namespace

bool VirtualKeyboard::upload(const std::string& text) {
  auto compiled = compileKeymap(text);
  if (!compiled) return false;
  // The compositor maps the file, so it holds the text and its final NUL.
  const int fd = ::memfd_create("relay-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = text.size() + 1;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, text.c_str() + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The request carries a duplicate of the descriptor.
  zwp_virtual_keyboard_v1_keymap(proxy, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(size));
  ::close(fd);
  keymapText = text;
  keymap = std::move(compiled);
  return true;
}

std::shared_ptr<WaylandDesktop> WaylandDesktop::make(std::optional<std::string> displayName,
                                                     std::filesystem::path keyboardConfiguration) {
  return std::make_shared<WaylandDesktop>(std::move(displayName), std::move(keyboardConfiguration));
}

WaylandDesktop::WaylandDesktop(std::optional<std::string> displayName,
                               std::filesystem::path keyboardConfiguration)
    : displayName_(std::move(displayName)),
      keyboardConfiguration_(std::move(keyboardConfiguration)) {}

WaylandDesktop::~WaylandDesktop() {
  std::lock_guard lock(mutex_);
  if (retry_) retry_->invalidate();
  disconnect();
}

std::expected<void, std::string> WaylandDesktop::postingAvailability() {
  std::lock_guard lock(mutex_);
  auto ready = ensureConnected();
  announceChanges();
  return ready;
}

bool WaylandDesktop::lacksVirtualKeyboard() {
  std::lock_guard lock(mutex_);
  (void)ensureConnected();
  return connection_ && connection_->isAlive() &&
         !connection_->offers(zwp_virtual_keyboard_manager_v1_interface.name);
}

std::string WaylandDesktop::currentKeymap() {
  std::lock_guard lock(mutex_);
  (void)ensureConnected();
  announceChanges();
  if (connection_ && connection_->seatKeymap()) return *connection_->seatKeymap();
  return fallbackKeymap();
}

std::expected<void, std::string> WaylandDesktop::withKeyboard(
    const std::function<std::expected<void, std::string>(WaylandConnection&, VirtualKeyboard&)>&
        body) {
  std::lock_guard lock(mutex_);
  if (auto ready = ensureConnected(); !ready) {
    announceChanges();
    return ready;
  }
  VirtualKeyboard& keyboard = *keyboard_;
  // The keys are read with the seat's layout, which may have changed since
  // the last chord; never in the middle of one.
  if (keyboard.keysDown.empty()) {
    std::string wanted = keymapToUpload();
    if (wanted != keyboard.keymapText) keyboard.upload(wanted);
  }
  auto sent = body(*connection_, keyboard);
  const bool handled = connection_->roundtrip();
  announceChanges();
  if (!handled) return std::unexpected(connection_->failure());
  return sent;
}

void WaylandDesktop::addConnectionClient(WaylandConnectionClient* client) {
  std::lock_guard lock(mutex_);
  clients_.push_back(client);
  if (connection_) client->connectionOpened(*connection_);
}

void WaylandDesktop::removeConnectionClient(WaylandConnectionClient* client) {
  std::lock_guard lock(mutex_);
  std::erase(clients_, client);
  if (connection_) client->connectionClosing();
}

std::expected<void, std::string> WaylandDesktop::withConnection(
    const std::function<std::expected<void, std::string>(WaylandConnection&)>& body) {
  std::lock_guard lock(mutex_);
  auto ready = ensureConnected();
  announceChanges();
  if (!connection_) return std::unexpected(ready.error());
  if (!connection_->isAlive()) return std::unexpected(connection_->failure());
  return body(*connection_);
}

void WaylandDesktop::watch(std::function<void()> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
  if (ensureConnected() || connection_) {
    armWatch();
  } else {
    startRetrying();
  }
  announceChanges();
}

std::expected<void, std::string> WaylandDesktop::ensureConnected() {
  if (connection_) {
    if (connection_->isAlive()) {
      if (unusable_) return std::unexpected(*unusable_);
      return {};
    }
    // The descriptor of a lost connection may be watched on the main loop;
    // only that thread lets go of it.
    if (!isMainThread()) return std::unexpected(connection_->failure());
    dropLostConnection();
  }
  if (lastAttempt_ && std::chrono::steady_clock::now() - *lastAttempt_ < kReconnectInterval) {
    return std::unexpected(lastFailure_);
  }
  return connect();
}

std::expected<void, std::string> WaylandDesktop::connect() {
  auto made = makeConnection();
  // The interval counts from the end of the try, which may itself have
  // waited a round trip's deadline out: counted from its start, a
  // compositor that does not answer would be tried again at once.
  lastAttempt_ = std::chrono::steady_clock::now();
  return made;
}

std::expected<void, std::string> WaylandDesktop::makeConnection() {
  auto opened = WaylandConnection::open(displayName_);
  if (!opened) {
    lastFailure_ = opened.error();
    return std::unexpected(lastFailure_);
  }
  connection_ = std::move(*opened);
  unusable_.reset();
  for (WaylandConnectionClient* client : clients_) client->connectionOpened(*connection_);
  const std::string compositor = compositorOf(connection_->name());
  if (!connection_->offers(zwp_virtual_keyboard_manager_v1_interface.name)) {
    unusable_ = compositor + " does not offer the virtual keyboard protocol (" +
                zwp_virtual_keyboard_manager_v1_interface.name + ")";
  } else if (!connection_->seat()) {
    unusable_ = compositor + " has no seat";
  } else {
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    VirtualKeyboard keyboard;
    keyboard.proxy =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, connection_->seat());
    if (!keyboard.upload(keymapToUpload())) {
      unusable_ = "no keyboard layout compiles, neither the seat's nor the configured one";
    }
    keyboard_ = std::move(keyboard);
    if (!connection_->roundtrip()) {
      // A compositor may refuse a client its keyboard (an error that ends
      // the connection).
      unusable_ = connection_->failure();
    }
  }
  log("Keyboard events: connected to " + compositor +
      (unusable_ ? ", which cannot be typed into: " + *unusable_
                 : ", typing through its virtual keyboard"));
  if (!connection_->isAlive()) {
    // Ended before it was made: not a connection to announce or watch.
    // Nothing watches its descriptor yet, so any thread may let go of it.
    lastFailure_ = connection_->failure();
    disconnect();
    return std::unexpected(lastFailure_);
  }
  ++connections_;
  armWatch();
  if (unusable_) return std::unexpected(*unusable_);
  return {};
}

void WaylandDesktop::dropLostConnection() {
  lastFailure_ = connection_->failure();
  log("Keyboard events: " + lastFailure_ + "; connecting again");
  disconnect();
  startRetrying();
}

void WaylandDesktop::disconnect() {
  // The watch goes before the descriptor it watches is closed.
  watch_.reset();
  if (connection_) {
    for (WaylandConnectionClient* client : clients_) client->connectionClosing();
  }
  if (keyboard_ && keyboard_->proxy) zwp_virtual_keyboard_v1_destroy(keyboard_->proxy);
  keyboard_.reset();
  if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
  manager_ = nullptr;
  connection_.reset();
}

std::string WaylandDesktop::fallbackKeymap() {
  if (!fallbackKeymap_) {
    auto names = linux_input::configuredLayoutNames(
        [](const char* name) { return environmentValue(name); }, keyboardConfiguration_);
    std::string text;
    if (auto keymap = linux_input::keymapForLayoutNames(names)) {
      if (char* serialised = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1)) {
        text = serialised;
        std::free(serialised);
      }
    }
    fallbackKeymap_ = std::move(text);
  }
  return *fallbackKeymap_;
}

std::string WaylandDesktop::keymapToUpload() {
  // The whole keymap, never one cut down to the keys typed: toolkits ignore
  // shortcuts from keymaps that lack the usual modifiers and keys.
  if (connection_ && connection_->seatKeymap()) return *connection_->seatKeymap();
  return fallbackKeymap();
}

void WaylandDesktop::announceChanges() {
  if (!onChange_) return;
  const std::uint64_t keymap = connection_ ? connection_->keymapSerial() : 0;
  if (connections_ == announcedConnection_ && keymap == announcedKeymap_) return;
  announcedConnection_ = connections_;
  announcedKeymap_ = keymap;
  RunLoop::main()->perform(onChange_);
}

void WaylandDesktop::armWatch() {
  if (!onChange_ || !connection_ || watch_) return;
  if (!isMainThread()) {
    std::weak_ptr<WaylandDesktop> weak = weak_from_this();
    RunLoop::main()->perform([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->armWatch();
      }
    });
    return;
  }
  watchLoop_ = RunLoop::main();
  watch_ = watchLoop_->impl().watchDescriptor(connection_->fileDescriptor());
  if (!watch_) {
    log("Keyboard events: the main run loop cannot watch the compositor's connection; keymap "
        "changes are seen at the next request");
    return;
  }
  waitReadable();
}

void WaylandDesktop::waitReadable() {
  std::weak_ptr<WaylandDesktop> weak = weak_from_this();
  watch_->wait(DescriptorWatch::Readiness::Readable, [weak] {
    if (auto self = weak.lock()) self->readable();
  });
}

void WaylandDesktop::startRetrying() {
  if (!onChange_ || retry_) return;
  std::weak_ptr<WaylandDesktop> weak = weak_from_this();
  retry_ = Timer::scheduled(RunLoop::main(), kReconnectInterval, true, [weak](Timer& timer) {
    auto self = weak.lock();
    if (!self) {
      timer.invalidate();
      return;
    }
    std::lock_guard lock(self->mutex_);
    if (!self->connection_) (void)self->connect();
    if (self->connection_) {
      timer.invalidate();
      self->retry_.reset();
      self->announceChanges();
    }
  });
}

void WaylandDesktop::readable() {
  std::lock_guard lock(mutex_);
  if (!connection_) return;
  if (!connection_->dispatchArrived()) {
    dropLostConnection();
  } else if (watch_) {
    waitReadable();
  }
  announceChanges();
}

}  // namespace platform::wayland_input
