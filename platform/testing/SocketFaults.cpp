#include "platform/testing/SocketFaults.h"

namespace platform::detail {
// In the platform library's socket backend.
void injectSocketCreationFailures(int count);
}  // namespace platform::detail

namespace platform::testing {

SocketCreationFailures::SocketCreationFailures(int count) { detail::injectSocketCreationFailures(count); }
SocketCreationFailures::~SocketCreationFailures() { detail::injectSocketCreationFailures(0); }

}  // namespace platform::testing
