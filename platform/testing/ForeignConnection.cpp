/*
 * Opens a TCP connection from a forked child running under another user id, so that a server sees
 * a foreign peer. The child connects, reports over the status pipe, sends the payload and then
 * watches both the socket and the control pipe. The constructor blocks until the child reports
 * success or failure. closedByServer() waits for the later report on the same pipe, and the
 * destructor closes the control pipe before reaping the child.
 */
#include "platform/testing/ForeignConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LoopbackAddress.h"

namespace platform::testing {
namespace {

// The child's reports on the status pipe: 'C' + two port bytes once
// connected, 'F' when connecting failed, 'E' when the server closed.
void childRun(const sockaddr_storage& target, socklen_t length, unsigned uid,
              const Bytes& payload, int status, int control) {
  // Only async-signal-safe calls from here on: the parent has threads.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    char failed = 'F';
    (void)!::write(status, &failed, 1);
    ::_exit(1);
  }
  int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    char failed = 'F';
    (void)!::write(status, &failed, 1);
    ::_exit(1);
  }
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
  std::uint16_t port = ntohs(own.ss_family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&own)->sin_port);
  // The port travels high byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90. It is sent before
  // the payload, so the parent need not wait for the server to read.
  char report[3] = {'C', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  (void)!::write(status, report, sizeof report);
  std::size_t done = 0;
  while (done < payload.size()) {
    ssize_t count = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  // Wait for the server to close or the parent to end us.
  pollfd entries[2] = {{fd, POLLIN, 0}, {control, POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 2, -1) < 0) continue;
    // Closing the parent's end also raises an event here, so no byte has to be written.
    if (entries[1].revents) ::_exit(0);
    if (entries[0].revents) {
      char sink[4096];
      // Incoming data is thrown away; left unread, it would keep poll returning and hide the end
      // of the stream.
      ssize_t count = ::read(fd, sink, sizeof sink);
      if (count <= 0) {
        char closed = 'E';
        (void)!::write(status, &closed, 1);
        // poll skips negative descriptors, so the close is reported once and the loop then waits
        // on the control pipe alone.
        entries[0].fd = -1;
      }
    }
  }
}

}  // namespace

ForeignConnection::ForeignConnection(const std::string& address, int port, unsigned uid,
                                     const Bytes& payload) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!makeSocketAddress(address, port, target, length)) return;
  int statusPipe[2], controlPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(controlPipe, O_CLOEXEC) != 0) {
    ::close(statusPipe[0]);
    ::close(statusPipe[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(statusPipe[0]);
    ::close(controlPipe[1]);
    childRun(target, length, uid, payload, statusPipe[1], controlPipe[0]);
    ::_exit(0);
  }
  ::close(statusPipe[1]);
  ::close(controlPipe[0]);
  // Stored before the fork result is checked, so the destructor closes both ends even when fork
  // failed.
  status_ = statusPipe[0];
  control_ = controlPipe[1];
  if (pid < 0) return;
  pid_ = pid;
  char report[3];
  std::size_t got = 0;
  while (got < 1) {
    ssize_t count = ::read(status_, report, 1);
    if (count < 0 && errno == EINTR) continue;
    // The parent has closed its own write end, so a child that dies without reporting shows up as
    // end of file.
    if (count <= 0) return;
    got = 1;
  }
  if (report[0] != 'C') return;
  while (got < 3) {
    ssize_t count = ::read(status_, report + got, 3 - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    got += static_cast<std::size_t>(count);
  }
  connected_ = true;
  // The casts keep bytes such as 0x90 from being sign-extended where char is signed: 0x1F and 0x90
  // give 8080 again.
  localPort_ = (static_cast<unsigned char>(report[1]) << 8) | static_cast<unsigned char>(report[2]);
}

ForeignConnection::~ForeignConnection() {
  // This must come before waitpid: the child waits without a time limit, and so would the parent.
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (status_ >= 0) ::close(status_);
}

bool ForeignConnection::closedByServer(std::chrono::milliseconds timeout) {
  if (!connected_) return false;
  pollfd entry{status_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on every pass, so interrupted polls do not stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int result = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    char report;
    if (::read(status_, &report, 1) != 1) return false;
    if (report == 'E') return true;
  }
}

}  // namespace platform::testing
