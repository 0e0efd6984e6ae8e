/*
 * Gives tests plain blocking sockets with deadlines, so that they can play the remote end byte by
 * byte. A RawSocket owns one descriptor, obtained by connecting, from a socket pair or from a
 * RawListener. Reads and accepts first go through waitReadable, which bounds the wait. Failures
 * show as an empty socket, a short result or false, not as exceptions of their own.
 */
#include "platform/testing/RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "LoopbackAddress.h"

namespace platform::testing {
namespace {

// The time left is worked out anew on each pass, so interrupting signals cannot extend the
// deadline. A hang-up or error also counts as readable; the following recv or accept reports it.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int result = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

RawSocket::~RawSocket() { close(); }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    // Leaving -1 behind ensures that only one of the two objects closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RawSocket RawSocket::connectTo(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Only numeric addresses work: "localhost" yields an empty socket, as no name lookup is done.
  if (!makeSocketAddress(address, port, storage, length)) return RawSocket();
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawSocket();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return RawSocket();
  }
  return RawSocket(fd);
}

// The first end is owned by the RawSocket; the second is a bare handle that the caller must close
// or hand on.
std::pair<RawSocket, NativeSocketHandle> RawSocket::makePair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {RawSocket(), -1};
  return {RawSocket(fds[0]), fds[1]};
}

std::pair<RawSocket, StreamPair> RawSocket::makeStreamPair() {
  auto [end, handle] = makePair();
  StreamPair streams = createStreamPairWithSocket(handle);
  // Nothing else here owns the bare handle, so the streams are told to close it.
  streams.inputStream->setShouldCloseNativeSocket(true);
  streams.outputStream->setShouldCloseNativeSocket(true);
  return {std::move(end), std::move(streams)};
}

bool RawSocket::writeAll(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // could end the process. One send may take only part of the data, hence the loop.
    ssize_t count = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool RawSocket::writeAll(std::string_view text) { return writeAll(Bytes(text.begin(), text.end())); }

// The timeout covers the whole read, not each chunk. On timeout, end of stream or error the bytes
// received so far are returned, so callers must check the size.
Bytes RawSocket::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes bytes;
  bytes.reserve(count);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[65536];
  while (bytes.size() < count) {
    if (!waitReadable(fd_, deadline)) break;
    // Never asks for more than is missing, so later bytes stay in the socket for the next read.
    std::size_t want = std::min(sizeof buffer, count - bytes.size());
    ssize_t got = ::recv(fd_, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// Discards incoming data until the peer closes. A receive error, such as a reset, counts as the
// end too.
bool RawSocket::waitForEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[4096];
  for (;;) {
    if (!waitReadable(fd_, deadline)) return false;
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

// A peer that closes makes the socket readable, so that also counts as breaking the silence.
bool RawSocket::staysSilent(std::chrono::milliseconds duration) {
  return !waitReadable(fd_, std::chrono::steady_clock::now() + duration);
}

void RawSocket::setReceiveBufferSize(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawListener::RawListener(bool ipv6, int port, int backlog) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto* record = reinterpret_cast<sockaddr_in6*>(&storage);
    record->sin6_family = AF_INET6;
    record->sin6_addr = in6addr_loopback;
    record->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *record;
  } else {
    auto* record = reinterpret_cast<sockaddr_in*>(&storage);
    record->sin_family = AF_INET;
    record->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *record;
  }
  // getsockname reads back the bound address, so a request for port 0 ends with the port the
  // kernel picked.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    close();
    return;
  }
  // Both records keep the port at the same offset.
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

RawListener::~RawListener() { close(); }

std::optional<RawSocket> RawListener::accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !waitReadable(fd_, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return RawSocket(fd);
}

void RawListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// dup returns the lowest free descriptor, so equal results before and after an operation suggest
// that it left none open below that number. The answer is -1 if descriptor 0 is closed or the
// table is full.
int lowestFreeDescriptor() {
  int probe = ::dup(0);
  if (probe >= 0) ::close(probe);
  return probe;
}

int unusedLoopbackPort() {
  RawListener probe;
  // Closed again at once: without listening, connects there are refused.
  return probe.port();
}

// Puts a 16-byte header before the payload: two fixed bytes, six zeros, then the length with its
// lowest byte first. A length of 300 is written as 0x2C, 0x01 and six zeros.
Bytes frame(std::string_view payload) {
  Bytes bytes(16, 0);
  bytes[0] = 0xBA;
  bytes[1] = 0xAB;
  std::uint64_t length = payload.size();
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

}  // namespace platform::testing
