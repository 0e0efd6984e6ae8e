/*
 * Asks the kernel through the SIOCOUTQ ioctl, and turns a failed call or a negative count into 0.
 */
#include "platform/testing/SocketQueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace platform::testing {

std::size_t unreadByPeer(int socket) {
  int pending = 0;
  if (::ioctl(socket, SIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<std::size_t>(pending);
}

}  // namespace platform::testing
