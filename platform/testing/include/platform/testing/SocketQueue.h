// Test helper: how much a local socket has sent that its peer has not read
// yet, so that a test can hand a reader one slice of bytes at a time.
#pragma once

#include <cstddef>

namespace platform::testing {

// For a connected socket: the amount written but not yet read by the peer
// (0 when the peer has read everything); 0 when it cannot be told.
std::size_t unreadByPeer(int socket);

}  // namespace platform::testing
