#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "LogOutput.h"

namespace platform::detail {

std::size_t writeStandardErrorWithoutWaiting(std::string_view bytes) {
  struct stat info {};
  const bool known = ::fstat(STDERR_FILENO, &info) == 0;
  const bool isSocket = known && S_ISSOCK(info.st_mode);
  // Pipes and terminals can make a write wait; files and /dev/null do not.
  const bool mayWait = isSocket || (known && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Once poll finds room, a pipe takes up to PIPE_BUF bytes whole.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, mayWait ? PIPE_BUF : SIZE_MAX);
    ssize_t count;
    if (isSocket) {
      count = ::send(STDERR_FILENO, bytes.data() + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (mayWait) {
        struct pollfd ready {STDERR_FILENO, POLLOUT, 0};
        // A reader gone shows as POLLERR: no write, so no SIGPIPE either.
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0 ||
            (ready.revents & POLLERR) != 0) {
          break;
        }
      }
      count = ::write(STDERR_FILENO, bytes.data() + done, chunk);
    }
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace platform::detail
