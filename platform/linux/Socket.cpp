/*
 * Turns socket address records into SocketAddress values and back, and runs a non-blocking
 * listening TCP socket that hands accepted connections to a callback. Create yields a Socket,
 * setAddress binds it and starts listening, and addToRunLoop then watches its descriptor. Each
 * readiness wake drains the backlog in acceptReady and arms the next wait; when descriptors or
 * memory run out, a timer does the re-arming instead. All of this works on the state in Impl, and
 * invalidate, which the destructor also calls, tears it down.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "RunLoopImpl.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace platform {
namespace {

constexpr int kListenBacklog = 256;
// How long to wait before accepting again when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// The length comes from the family because fromRecord accepts only the exact record size: 28 bytes
// for IPv6, 16 for IPv4.
SocketAddress peerAddress(const sockaddr_storage& storage) {
  return SocketAddress::fromRecord(
      &storage, storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

}  // namespace

namespace detail {

// Failures a test asked for, taken one per socket creation (see
// platform/testing/SocketFaults.h).
std::atomic<int> injectedSocketCreationFailures{0};

// Replaces whatever count was left rather than adding to it; 0 turns the failures off.
void injectSocketCreationFailures(int count) { injectedSocketCreationFailures.store(count); }

}  // namespace detail

// ---- SocketAddress ----------------------------------------------------------

SocketAddress SocketAddress::loopback(SocketFamily family, std::uint16_t port) {
  SocketAddress address;
  address.family_ = family;
  if (family == SocketFamily::IPv4) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(port);
    // The constant is in host order, so it is swapped to be stored as the bytes 127, 0, 0, 1;
    // in6addr_loopback below is already in network order.
    record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_assert(sizeof record == 16);
    std::memcpy(address.storage_.data(), &record, sizeof record);
    address.size_ = sizeof record;
  } else {
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    record.sin6_flowinfo = 0;
    record.sin6_addr = in6addr_loopback;
    record.sin6_scope_id = 0;
    static_assert(sizeof record == 28);
    std::memcpy(address.storage_.data(), &record, sizeof record);
    address.size_ = sizeof record;
  }
  return address;
}

// Copies the record only when family and size agree. An AF_INET record given with 28 bytes, a null
// pointer or another family gives back a default-constructed address.
SocketAddress SocketAddress::fromRecord(const void* record, std::size_t size) {
  SocketAddress address;
  sa_family_t family;
  if (!record || size < sizeof family) return address;
  std::memcpy(&family, record, sizeof family);
  if (family == AF_INET && size == sizeof(sockaddr_in)) {
    address.family_ = SocketFamily::IPv4;
  } else if (family == AF_INET6 && size == sizeof(sockaddr_in6)) {
    address.family_ = SocketFamily::IPv6;
  } else {
    return address;
  }
  std::memcpy(address.storage_.data(), record, size);
  address.size_ = size;
  return address;
}

std::uint16_t SocketAddress::port() const {
  std::uint16_t networkOrder;
  // Both records keep the port at offset 2.
  std::memcpy(&networkOrder, storage_.data() + 2, sizeof networkOrder);
  // Port 8080 (0x1F90) is stored as the bytes 1F 90, whatever the host's own byte order.
  return ntohs(networkOrder);
}

// Only EAFNOSUPPORT from socket, or EADDRNOTAVAIL from binding ::1, counts as absence. Any other
// failure, such as running out of descriptors, says nothing about IPv6 and answers true. Port 0
// keeps the bind from colliding with a port in use.
bool hostHasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno != EAFNOSUPPORT;
  const SocketAddress address = SocketAddress::loopback(SocketFamily::IPv6, 0);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(address.bytes()),
                            static_cast<socklen_t>(address.size())) == 0;
  // Read errno before close, which may overwrite it.
  const bool absent = !bound && errno == EADDRNOTAVAIL;
  ::close(fd);
  return !absent;
}

void closeNativeSocket(NativeSocketHandle handle) {
  if (handle >= 0) ::close(handle);
}

// ---- Socket -----------------------------------------------------------------

struct Socket::Impl {
  // Owned by the Socket; -1 once invalidated, which is what isValid tests.
  int fd = -1;
  SocketFamily family;
  unsigned long callBackTypes = 0;
  CallBack callback = nullptr;
  void* info = nullptr;
  // Kept for the retry timer in acceptReady, and let go by invalidate.
  std::shared_ptr<RunLoop> loop;
  std::unique_ptr<DescriptorWatch> watch;
  std::shared_ptr<Timer> retry;
  // Accepting failed for want of resources and has not succeeded since.
  bool acceptStalled = false;
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Socket::~Socket() { invalidate(); }

std::shared_ptr<Socket> Socket::create(SocketFamily family, unsigned long callBackTypes,
                                       CallBack callback, void* info) {
  int pending = detail::injectedSocketCreationFailures.load();
  // A failed exchange reloads `pending`, so concurrent creations each take a different failure. On
  // success `pending` keeps the value from before the decrement: with 2 asked for, two calls see 2
  // and 1 and return null, and the third sees 0 and goes on.
  while (pending > 0 &&
         !detail::injectedSocketCreationFailures.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return nullptr;
  int domain = family == SocketFamily::IPv4 ? AF_INET : AF_INET6;
  int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  if (family == SocketFamily::IPv6) {
    // The IPv6 socket serves IPv6 only; IPv4 has its own.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->family = family;
  impl->callBackTypes = callBackTypes;
  impl->callback = callback;
  impl->info = info;
  return std::make_shared<Socket>(std::move(impl));
}

NativeSocketHandle Socket::nativeHandle() const { return impl_->fd; }

// Matters to the bind in setAddress, so it has to be called before that.
bool Socket::setReuseAddress(bool on) {
  if (impl_->fd < 0) return false;
  int value = on ? 1 : 0;
  return ::setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

SocketError Socket::setAddress(const SocketAddress& address) {
  if (impl_->fd < 0 || address.family() != impl_->family) return kCFSocketError;
  if (::bind(impl_->fd, reinterpret_cast<const sockaddr*>(address.bytes()),
             static_cast<socklen_t>(address.size())) != 0) {
    return kCFSocketError;
  }
  if (::listen(impl_->fd, kListenBacklog) != 0) return kCFSocketError;
  return kCFSocketSuccess;
}

// After a bind to port 0 this gives the port the kernel picked; 0 means the socket is invalid or
// the query failed.
std::uint16_t Socket::localPort() const {
  if (impl_->fd < 0) return 0;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return peerAddress(storage).port();
}

bool Socket::addToRunLoop(const std::shared_ptr<RunLoop>& loop, Error* error) {
  // Adding again changes nothing: the socket stays on its first loop even if another is passed.
  if (impl_->watch) return true;
  if (impl_->fd < 0 || !loop) {
    if (error) *error = Error::posix(EBADF);
    return false;
  }
  impl_->watch = loop->impl().watchDescriptor(impl_->fd, error);
  if (!impl_->watch) return false;
  impl_->loop = loop;
  armAccept();
  return true;
}

void Socket::armAccept() {
  if (!impl_->watch) return;
  // One wait gives one wake, so whoever handles it must arm again. The weak pointer keeps a
  // pending wait from prolonging the socket's life.
  impl_->watch->wait(DescriptorWatch::Readiness::Readable, [weak = weak_from_this()] {
    if (auto socket = weak.lock()) socket->acceptReady();
  });
}

void Socket::acceptReady() {
  // The callback may drop the last outside reference, and impl_ is still used after it returns.
  auto keepAlive = shared_from_this();
  // Checked on each round because the callback may invalidate the socket.
  while (isValid()) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int accepted = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&storage), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      // These concern one call or one connection that went away, not the listener, so the next
      // connection is tried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Said once per stall: connections wait in the backlog meanwhile.
        if (!impl_->acceptStalled) {
          impl_->acceptStalled = true;
          log("Listening socket: cannot accept connections (" + std::string(std::strerror(errno)) +
              "); trying again every " + std::to_string(kAcceptRetryDelay.count()) + " ms");
        }
        // Waiting on the socket now would wake at once; try again a bit later.
        std::weak_ptr<Socket> weak = keepAlive;
        // Returning here skips the re-arm at the end; the timer does it after 100 ms, and
        // connections still in the backlog then wake acceptReady again.
        impl_->retry = Timer::scheduled(impl_->loop, kAcceptRetryDelay, false, [weak](Timer&) {
          if (auto socket = weak.lock()) socket->armAccept();
        });
        return;
      }
      break;  // EAGAIN: nothing more waiting
    }
    // A success ends the stall, so a later one is logged afresh.
    impl_->acceptStalled = false;
    if ((impl_->callBackTypes & kCFSocketAcceptCallBack) && impl_->callback) {
      SocketAddress address = peerAddress(storage);
      // The callback takes over the accepted descriptor, since nothing here closes it afterwards.
      // The pointers to the address and the handle hold only during the call.
      impl_->callback(*this, kCFSocketAcceptCallBack, &address, &accepted, impl_->info);
    } else {
      ::close(accepted);
    }
  }
  if (isValid()) armAccept();
}

void Socket::invalidate() {
  // Stopped first so that no retry arms a socket being torn down.
  if (impl_->retry) {
    impl_->retry->invalidate();
    impl_->retry.reset();
  }
  impl_->watch.reset();  // before the descriptor closes
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    // Makes a second invalidate, such as the destructor's, skip the close; by then the same number
    // could belong to another open file.
    impl_->fd = -1;
  }
  impl_->loop.reset();
}

bool Socket::isValid() const { return impl_->fd >= 0; }

}  // namespace platform
