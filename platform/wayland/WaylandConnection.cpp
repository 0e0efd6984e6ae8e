#include "WaylandConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/ProcessInfo.h"

namespace platform::wayland_input {
namespace {

// The events this code handles and the ones it may see at these versions.
constexpr std::uint32_t kSeatVersion = 5;
// A compositor's keymap is some tens of kilobytes; a size past this is not one.
constexpr std::uint32_t kLargestKeymap = 16u << 20;

std::optional<std::string> readKeymap(std::uint32_t format, int fd, std::uint32_t size) {
  std::optional<std::string> text;
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kLargestKeymap) {
    // Read, never mapped: where the file is shorter than the size announced
    // (a compositor's fault, or a file cut short since), reading a mapping
    // past the file's end raises SIGBUS; a read stops there. The file's
    // offset may be shared with other clients, so the read gives its own.
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(::strnlen(bytes.c_str(), done));
    if (!bytes.empty()) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// A descriptor connected to the compositor of display name, found as the
// client library finds it: the one a parent handed over in WAYLAND_SOCKET,
// else the socket at name's path, or name's in $XDG_RUNTIME_DIR. Connecting
// never waits. A stopped compositor keeps every connection it has not
// accepted yet; once its listen queue is full, a blocking connect would wait
// for as long as the compositor stays stopped.
std::expected<int, std::string> connectedSocket(const std::string& name) {
  const std::string compositor = "the Wayland compositor of display \"" + name + "\"";
  if (auto handed = environmentValue("WAYLAND_SOCKET")) {
    int fd = -1;
    const char* end = handed->data() + handed->size();
    if (auto [last, error] = std::from_chars(handed->data(), end, fd);
        error != std::errc() || last != end || fd < 0) {
      return std::unexpected("WAYLAND_SOCKET (\"" + *handed + "\") names no descriptor");
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
      return std::unexpected("WAYLAND_SOCKET names descriptor " + *handed + ", which is not open");
    }
    // Taken once, and by no program this one starts.
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    ::unsetenv("WAYLAND_SOCKET");
    return fd;
  }
  std::string path = name;
  if (!name.starts_with('/')) {
    auto runtime = environmentValue("XDG_RUNTIME_DIR");
    if (!runtime || !runtime->starts_with('/')) {
      return std::unexpected("no Wayland socket for display \"" + name +
                             "\" (XDG_RUNTIME_DIR is not an absolute path)");
    }
    path = *runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected("the socket path of Wayland display \"" + name + "\" is too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("no socket: ") + std::strerror(errno));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    // A full listen queue; a Unix socket's connect does not go on later.
    if (error == EAGAIN || error == EINPROGRESS) {
      return std::unexpected(compositor + " does not accept connections (stopped or hung)");
    }
    std::string answer = "no Wayland compositor answers at display \"" + name + "\"";
    if (error != ENOENT && error != ECONNREFUSED)
      answer += std::string(" (") + std::strerror(error) + ")";
    return std::unexpected(answer);
  }
  // The library reads and writes without waiting in either mode; it gets the
  // descriptor as its own connect would have left it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> effectiveWaylandDisplayName(
    const std::optional<std::string>& displayName) {
  if (displayName && !displayName->empty()) return displayName;
  auto fromEnvironment = environmentValue("WAYLAND_DISPLAY");
  if (fromEnvironment && !fromEnvironment->empty()) return fromEnvironment;
  return std::nullopt;
}

std::expected<std::unique_ptr<WaylandConnection>, std::string> WaylandConnection::open(
    const std::optional<std::string>& displayName) {
  auto name = effectiveWaylandDisplayName(displayName);
  if (!name) return std::unexpected(std::string("no Wayland display (WAYLAND_DISPLAY is not set)"));
  auto fd = connectedSocket(*name);
  if (!fd) return std::unexpected(fd.error());
  // On failure the library closes the descriptor.
  wl_display* display = wl_display_connect_to_fd(*fd);
  if (!display) {
    return std::unexpected("no Wayland compositor answers at display \"" + *name + "\"");
  }
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display, *name));

  static const wl_registry_listener registryListener{&WaylandConnection::global,
                                                     &WaylandConnection::globalRemove};
  connection->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(connection->registry_, &registryListener, connection.get());
  // The first round trip lists the globals; the second brings the seat's
  // capabilities and, when it has a keyboard, that keyboard's keymap.
  for (int trip = 0; trip < 2; ++trip) {
    if (!connection->roundtrip()) return std::unexpected(connection->failure());
  }
  if (connection->keyboard_ && !connection->roundtrip()) {
    return std::unexpected(connection->failure());
  }
  return connection;
}

WaylandConnection::WaylandConnection(wl_display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

WaylandConnection::~WaylandConnection() {
  releaseKeyboard();
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

int WaylandConnection::fileDescriptor() const { return wl_display_get_fd(display_); }

bool WaylandConnection::offers(std::string_view interface) const {
  return std::ranges::any_of(globals_, [&](const Global& g) { return g.interface == interface; });
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t version) {
  auto found = std::ranges::find_if(
      globals_, [&](const Global& g) { return g.interface == interface->name; });
  if (found == globals_.end()) return nullptr;
  return wl_registry_bind(registry_, found->name, interface, std::min(version, found->version));
}

bool WaylandConnection::dispatchArrived() {
  if (!isAlive()) return false;
  // Another reader cannot exist (calls are serialised), so preparing only
  // fails while events wait to be dispatched.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  wl_display_flush(display_);
  if (wl_display_read_events(display_) < 0) return false;
  if (wl_display_dispatch_pending(display_) < 0) return false;
  sendListenersRequests();
  return true;
}

void WaylandConnection::sendListenersRequests() {
  // What the listeners asked for (a keyboard the seat gained, one it lost)
  // goes now, not with whatever is sent next.
  wl_display_flush(display_);
}

bool WaylandConnection::roundtrip() {
  if (!isAlive()) return false;
  static const wl_callback_listener answer{
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  bool answered = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &answer, &answered);
  const bool handled =
      dispatchUntil(answered, std::chrono::steady_clock::now() + kAnswerDeadline);
  wl_callback_destroy(callback);
  if (handled) {
    sendListenersRequests();
  } else if (isAlive()) {
    stalled_ = true;
    ::shutdown(fileDescriptor(), SHUT_RDWR);
  }
  return handled;
}

bool WaylandConnection::dispatchUntil(const bool& answered,
                                      std::chrono::steady_clock::time_point deadline) {
  while (!answered) {
    if (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
      continue;
    }
    // A socket too full to take all that is queued is waited on together
    // with the compositor's answers.
    const bool sending = wl_display_flush(display_) < 0 && errno == EAGAIN;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!isAlive() || left.count() <= 0) {
      wl_display_cancel_read(display_);
      return false;
    }
    pollfd ready{fileDescriptor(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) {
      wl_display_cancel_read(display_);
      return false;
    }
    if (polled > 0 && (ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (wl_display_read_events(display_) < 0) return false;
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  return true;
}

bool WaylandConnection::isAlive() const {
  return !stalled_ && wl_display_get_error(display_) == 0;
}

std::string WaylandConnection::failure() const {
  const int error = wl_display_get_error(display_);
  const std::string display = "the Wayland compositor of display \"" + name_ + "\"";
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    return display + " ended the connection with error " + std::to_string(code) + " on " +
           (interface ? interface->name : "an object");
  }
  if (stalled_) {
    return display + " did not answer within " + std::to_string(kAnswerDeadline.count()) +
           " s; the connection is given up";
  }
  if (error == 0) return display + " is connected";
  return display + " went away (" + std::strerror(error) + ")";
}

void WaylandConnection::updateKeyboard(std::uint32_t capabilities) {
  const bool hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (hasKeyboard && !keyboard_) {
    static const wl_keyboard_listener keyboardListener{
        &WaylandConnection::keymap,
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
           std::uint32_t) {},
        [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};
    keyboard_ = wl_seat_get_keyboard(seat_);
    wl_keyboard_add_listener(keyboard_, &keyboardListener, this);
  } else if (!hasKeyboard && keyboard_) {
    // The last keymap stays the layout: it is what the next keyboard most
    // likely brings back.
    releaseKeyboard();
  }
}

void WaylandConnection::releaseKeyboard() {
  if (!keyboard_) return;
  // Before version 3 only this side can let go of the keyboard; from then
  // on, the compositor is told to stop sending it keymaps.
  if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(keyboard_);
  } else {
    wl_keyboard_destroy(keyboard_);
  }
  keyboard_ = nullptr;
}

void WaylandConnection::global(void* data, wl_registry*, std::uint32_t name,
                               const char* interface, std::uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  self->globals_.push_back({name, interface, version});
  if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0) {
    static const wl_seat_listener seatListener{&WaylandConnection::capabilities,
                                               &WaylandConnection::seatName};
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(self->registry_, name, &wl_seat_interface,
                                                         std::min(version, kSeatVersion)));
    self->seatGlobal_ = name;
    wl_seat_add_listener(self->seat_, &seatListener, self);
  }
}

void WaylandConnection::globalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto* self = static_cast<WaylandConnection*>(data);
  std::erase_if(self->globals_, [&](const Global& g) { return g.name == name; });
  if (name == self->seatGlobal_ && self->seat_) self->updateKeyboard(0);
}

void WaylandConnection::capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<WaylandConnection*>(data)->updateKeyboard(capabilities);
}

void WaylandConnection::seatName(void*, wl_seat*, const char*) {}

void WaylandConnection::keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                               std::uint32_t size) {
  auto* self = static_cast<WaylandConnection*>(data);
  if (auto text = readKeymap(format, fd, size)) {
    self->seatKeymap_ = std::move(text);
    ++self->keymapSerial_;
  }
}

}  // namespace platform::wayland_input
