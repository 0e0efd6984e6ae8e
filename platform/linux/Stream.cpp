// Socket streams on a run loop. The two streams of a pair share one Core,
// which owns the socket and one watch on it through the loop's backend; a
// readiness wait for reading, and one for writing when the socket is full,
// turn into stream events. Name resolution and connecting run on the global
// pool's Asio context and hand their outcome to the loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "GlobalPool.h"
#include "RunLoopImpl.h"
#include "platform/RunLoop.h"
#include "platform/Stream.h"

namespace platform {
namespace {

constexpr int kInput = 0;
constexpr int kOutput = 1;

// What one read takes from the socket at most.
constexpr std::size_t kInboxCapacity = 16 * 1024;

// Errors of name resolution, in the domain the platform's network layer uses.
constexpr const char* kNetworkErrorDomain = "kCFErrorDomainCFNetwork";
constexpr std::int64_t kHostErrorUnknown = 2;

bool isLive(StreamStatus status) {
  return status == StreamStatus::Opening || status == StreamStatus::Open ||
         status == StreamStatus::Reading || status == StreamStatus::Writing ||
         status == StreamStatus::AtEnd;
}

void setNoDelay(int fd) {
  int on = 1;
  // Fails harmlessly on sockets that are not TCP (socket pairs in tests).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

struct Stream::Core : std::enable_shared_from_this<Core> {
  enum class Phase { Unconnected, Connecting, Connected, Failed };

  struct Direction {
    std::atomic<StreamStatus> status{StreamStatus::NotOpen};
    std::weak_ptr<StreamDelegate> delegate;
    std::optional<Error> error;
    Stream* stream = nullptr;  // the object the delegate is handed; cleared when it goes
    bool scheduled = false;
    bool waiting = false;       // a read or a readiness wait is pending
    bool endReported = false;   // input only
    bool readable = false;      // input only: received bytes wait in the inbox
    bool spaceAvailable = false;  // output only
  };

  Direction directions[2];
  Phase phase = Phase::Unconnected;
  int fd = -1;
  bool ownsSocket = false;
  bool finished = false;  // the socket was closed or handed back
  std::string hostname;
  int port = 0;
  std::optional<Error> lastConnectError;
  std::shared_ptr<RunLoop> loop;
  std::unique_ptr<DescriptorWatch> watch;
  // Received bytes not yet read by the owner: inbox[inboxOffset, inboxLength).
  // Allocated, not cleared, at the first read, so that an idle connection
  // leaves its pages untouched.
  std::unique_ptr<std::uint8_t[]> inbox;
  std::size_t inboxOffset = 0;
  std::size_t inboxLength = 0;

  ~Core() { releaseSocket(); }

  // ---- socket ------------------------------------------------------------

  void releaseSocket() {
    watch.reset();
    if (fd >= 0 && ownsSocket) ::close(fd);
    fd = -1;
  }

  void finishIfDone() {
    if (finished) return;
    for (auto& direction : directions) {
      bool gone = direction.stream == nullptr;
      if (!gone && direction.status.load() != StreamStatus::Closed) return;
    }
    finished = true;
    releaseSocket();
  }

  // On failure, error says why (when given).
  bool makeWatch(Error* error = nullptr) {
    if (watch) return true;
    if (!loop || fd < 0) {
      if (error) *error = Error::posix(EBADF);
      return false;
    }
    watch = loop->impl().watchDescriptor(fd, error);
    return watch != nullptr;
  }

  // ---- events ------------------------------------------------------------

  void post(int which, StreamEvent event) {
    if (!loop) return;
    loop->perform([weak = weak_from_this(), which, event] {
      if (auto core = weak.lock()) core->deliver(which, event);
    });
  }

  void deliver(int which, StreamEvent event) {
    auto keepAlive = shared_from_this();
    Direction& direction = directions[which];
    StreamStatus status = direction.status.load();
    if (!direction.scheduled || status == StreamStatus::NotOpen || status == StreamStatus::Closed ||
        direction.stream == nullptr) {
      return;
    }
    if (auto delegate = direction.delegate.lock()) {
      delegate->streamHandleEvent(*direction.stream, event);
    }
    // Like the platform's streams, input signals again only once it has been
    // read from (read() re-arms); the delegate may also have closed it.
    if (which == kInput && event == StreamEventOpenCompleted) armRead();
  }

  // Input arrives through one read into the inbox per readiness, which the
  // owner then drains; the next wait starts once the inbox is empty.
  void armRead() {
    Direction& input = directions[kInput];
    if (input.waiting || !input.scheduled || input.stream == nullptr ||
        input.status.load() != StreamStatus::Open || !watch || inboxOffset < inboxLength) {
      return;
    }
    input.waiting = true;
    watch->wait(DescriptorWatch::Readiness::Readable, [weak = weak_from_this()] {
      if (auto core = weak.lock()) core->readReady();
    });
  }

  void readReady() {
    Direction& input = directions[kInput];
    input.waiting = false;
    if (input.status.load() != StreamStatus::Open || fd < 0) return;
    if (!inbox) inbox = std::make_unique_for_overwrite<std::uint8_t[]>(kInboxCapacity);
    ssize_t count;
    do {
      count = ::recv(fd, inbox.get(), kInboxCapacity, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      inboxOffset = 0;
      inboxLength = static_cast<std::size_t>(count);
      input.readable = true;
      deliver(kInput, StreamEventHasBytesAvailable);
    } else if (count == 0) {
      // Nothing read means the end, which reaches even an owner that never reads.
      reportEnd();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      armRead();
    } else {
      fail(Error::posix(errno));
    }
  }

  // The end is found by the pending read; its event follows from the loop.
  void reportEnd() {
    Direction& input = directions[kInput];
    if (input.endReported) return;
    input.endReported = true;
    input.status.store(StreamStatus::AtEnd);
    post(kInput, StreamEventEndEncountered);
  }

  void armWrite() {
    Direction& output = directions[kOutput];
    if (output.waiting || !output.scheduled || output.stream == nullptr ||
        output.status.load() != StreamStatus::Open || !watch) {
      return;
    }
    output.waiting = true;
    watch->wait(DescriptorWatch::Readiness::Writable, [weak = weak_from_this()] {
      if (auto core = weak.lock()) core->writeReady();
    });
  }

  void writeReady() {
    Direction& output = directions[kOutput];
    output.waiting = false;
    if (output.status.load() != StreamStatus::Open) return;
    output.spaceAvailable = true;
    deliver(kOutput, StreamEventHasSpaceAvailable);
  }

  // An error ends both directions; each open one hears it.
  void fail(const Error& error) {
    for (int which : {kInput, kOutput}) {
      Direction& direction = directions[which];
      if (!isLive(direction.status.load())) continue;
      direction.status.store(StreamStatus::Error);
      direction.error = error;
      post(which, StreamEventErrorOccurred);
    }
  }

  // ---- opening -----------------------------------------------------------

  void becomeOpen(int which) {
    Direction& direction = directions[which];
    if (direction.status.load() != StreamStatus::Opening) return;
    direction.status.store(StreamStatus::Open);
    post(which, StreamEventOpenCompleted);
    if (which == kOutput) {
      direction.spaceAvailable = true;
      post(kOutput, StreamEventHasSpaceAvailable);
    }
  }

  void failOpening(int which) {
    Direction& direction = directions[which];
    if (direction.status.load() != StreamStatus::Opening) return;
    direction.status.store(StreamStatus::Error);
    direction.error = lastConnectError;
    post(which, StreamEventErrorOccurred);
  }

  void open(int which) {
    Direction& direction = directions[which];
    if (direction.status.load() != StreamStatus::NotOpen) return;
    direction.status.store(StreamStatus::Opening);
    switch (phase) {
      case Phase::Unconnected:
        if (hostname.empty()) {
          // A pair on a socket that is already connected.
          setNonBlocking(fd);
          setNoDelay(fd);
          if (Error failure; !makeWatch(&failure)) {
            lastConnectError = failure;
            phase = Phase::Failed;
            failOpening(which);
            return;
          }
          phase = Phase::Connected;
          becomeOpen(which);
        } else {
          phase = Phase::Connecting;
          startConnecting();
        }
        break;
      case Phase::Connecting:
        break;  // the connect's outcome opens or fails this direction too
      case Phase::Connected:
        becomeOpen(which);
        break;
      case Phase::Failed:
        failOpening(which);
        break;
    }
  }

  void startConnecting() {
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(globalPool());
    resolver->async_resolve(
        hostname, std::to_string(port), asio::ip::resolver_base::numeric_service,
        [weak = weak_from_this(), loop = loop, resolver](
            const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
          loop->perform([weak, error, results = std::move(results)] {
            if (auto core = weak.lock()) core->resolved(error, results);
          });
        });
  }

  // Both streams closed while connecting: nothing may take the socket, and
  // the half-made connection ends with its last holder here.
  bool givenUp() {
    if (!finished) return false;
    phase = Phase::Failed;
    return true;
  }

  void resolved(const std::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
    if (phase != Phase::Connecting || givenUp()) return;
    if (error || results.empty()) {
      lastConnectError = Error(
          kNetworkErrorDomain, kHostErrorUnknown,
          {{NSLocalizedDescriptionKey, error ? error.message() : std::string("No address found")},
           {"kCFGetAddrInfoFailureKey", error.value()}});
      connectFailed();
      return;
    }
    // Each address in turn until one takes the connection.
    auto socket = std::make_shared<asio::ip::tcp::socket>(globalPool());
    asio::async_connect(*socket, results,
                        [weak = weak_from_this(), loop = loop, socket](
                            const std::error_code& error, const asio::ip::tcp::endpoint&) {
                          loop->perform([weak, socket, error] {
                            if (auto core = weak.lock()) core->connectDone(*socket, error);
                          });
                        });
  }

  void connectDone(asio::ip::tcp::socket& socket, const std::error_code& error) {
    if (phase != Phase::Connecting || givenUp()) return;
    if (error) {
      const bool system = error.category() == std::system_category() ||
                          error.category() == asio::system_category();
      lastConnectError = Error::posix(system ? error.value() : ECONNREFUSED);
      connectFailed();
      return;
    }
    std::error_code ignored;
    fd = socket.release(ignored);
    setNonBlocking(fd);
    setNoDelay(fd);
    connected();
  }

  void connected() {
    if (Error failure; !makeWatch(&failure)) {
      lastConnectError = failure;
      connectFailed();
      return;
    }
    phase = Phase::Connected;
    for (int which : {kInput, kOutput}) becomeOpen(which);
  }

  void connectFailed() {
    phase = Phase::Failed;
    if (!lastConnectError) lastConnectError = Error::posix(ECONNREFUSED);
    for (int which : {kInput, kOutput}) failOpening(which);
  }

  // ---- closing -----------------------------------------------------------

  void close(int which) {
    Direction& direction = directions[which];
    StreamStatus status = direction.status.load();
    if (status == StreamStatus::Closed) return;
    direction.status.store(StreamStatus::Closed);
    finishIfDone();
  }
};

// ---- Stream -----------------------------------------------------------------

Stream::Stream(std::shared_ptr<Core> core, int direction)
    : core_(std::move(core)), direction_(direction) {
  core_->directions[direction_].stream = this;
}

Stream::~Stream() {
  auto& direction = core_->directions[direction_];
  direction.stream = nullptr;
  direction.delegate.reset();
  if (direction.status.load() != StreamStatus::NotOpen) {
    direction.status.store(StreamStatus::Closed);
  }
  core_->finishIfDone();
}

void Stream::open() {
  if (!core_->directions[direction_].scheduled) scheduleInRunLoop(RunLoop::current());
  core_->open(direction_);
}

void Stream::close() { core_->close(direction_); }

StreamStatus Stream::streamStatus() const { return core_->directions[direction_].status.load(); }

std::optional<Error> Stream::streamError() const {
  const auto& direction = core_->directions[direction_];
  if (direction.status.load() != StreamStatus::Error) return std::nullopt;
  return direction.error;
}

void Stream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
  core_->directions[direction_].delegate = std::move(delegate);
}

std::shared_ptr<StreamDelegate> Stream::delegate() const {
  return core_->directions[direction_].delegate.lock();
}

void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop) {
  if (!loop) return;
  if (!core_->loop) core_->loop = loop;
  auto& direction = core_->directions[direction_];
  if (direction.scheduled) return;
  direction.scheduled = true;
  // Resume waiting if the stream was open while unscheduled.
  if (direction_ == kInput) {
    core_->armRead();
  } else if (!direction.spaceAvailable) {
    core_->armWrite();
  }
}

void Stream::removeFromRunLoop(const std::shared_ptr<RunLoop>&) {
  core_->directions[direction_].scheduled = false;
}

void Stream::setShouldCloseNativeSocket(bool shouldClose) { core_->ownsSocket = shouldClose; }
bool Stream::shouldCloseNativeSocket() const { return core_->ownsSocket; }

std::optional<NativeSocketHandle> Stream::nativeSocketHandle() const {
  if (core_->fd < 0) return std::nullopt;
  return core_->fd;
}

// ---- InputStream ------------------------------------------------------------

InputStream::InputStream(std::shared_ptr<Core> core) : Stream(std::move(core), kInput) {}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  StreamStatus status = streamStatus();
  if (status == StreamStatus::AtEnd) return 0;
  if (status != StreamStatus::Open) return -1;
  if (maxLength == 0) return 0;
  auto& core = *core_;
  std::size_t count = std::min(maxLength, core.inboxLength - core.inboxOffset);
  if (count > 0) {
    std::memcpy(buffer, core.inbox.get() + core.inboxOffset, count);
    core.inboxOffset += count;
  }
  if (core.inboxOffset == core.inboxLength) {
    // Read dry: the next bytes come with the next has-bytes event.
    core.inboxOffset = core.inboxLength = 0;
    core.directions[kInput].readable = false;
    core.armRead();
  }
  return static_cast<long>(count);
}

bool InputStream::hasBytesAvailable() const {
  return streamStatus() == StreamStatus::Open && core_->directions[kInput].readable;
}

// ---- OutputStream -----------------------------------------------------------

OutputStream::OutputStream(std::shared_ptr<Core> core) : Stream(std::move(core), kOutput) {}

long OutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  if (streamStatus() != StreamStatus::Open) return -1;
  if (length == 0) return 0;
  auto& direction = core_->directions[kOutput];
  ssize_t count;
  do {
    count = ::send(core_->fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (count < 0 && errno == EINTR);
  if (count >= 0 && static_cast<std::size_t>(count) == length) return static_cast<long>(count);
  if (count >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    // The socket is full: the has-space event follows once it drains.
    direction.spaceAvailable = false;
    core_->armWrite();
    return count > 0 ? static_cast<long>(count) : 0;
  }
  core_->fail(Error::posix(errno));
  return -1;
}

bool OutputStream::hasSpaceAvailable() const {
  return streamStatus() == StreamStatus::Open && core_->directions[kOutput].spaceAvailable;
}

// ---- factories --------------------------------------------------------------

StreamPair createStreamPairWithSocket(NativeSocketHandle socket) {
  if (socket < 0) return {};
  auto core = std::make_shared<Stream::Core>();
  core->fd = socket;
  return {std::make_shared<InputStream>(core), std::make_shared<OutputStream>(core)};
}

StreamPair getStreamsToHost(const std::string& hostname, int port) {
  if (port <= 0 || port > 65535 || hostname.empty()) return {};
  auto core = std::make_shared<Stream::Core>();
  core->hostname = hostname;
  core->port = port;
  core->ownsSocket = true;
  return {std::make_shared<InputStream>(core), std::make_shared<OutputStream>(core)};
}

}  // namespace platform
