/*
 * Creates two kinds of shortage for as long as an object lives. One object hands a failure count
 * to the socket backend and sets it back to zero at the end. The other lowers the soft descriptor
 * limit, fills the table and then frees a chosen number of slots. Both change state that the whole
 * process shares.
 */
#include "platform/testing/SocketFaults.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace platform::detail {
// In the platform library's socket backend.
void injectSocketCreationFailures(int count);
}  // namespace platform::detail

namespace platform::testing {

SocketCreationFailures::SocketCreationFailures(int count) { detail::injectSocketCreationFailures(count); }
SocketCreationFailures::~SocketCreationFailures() { detail::injectSocketCreationFailures(0); }

DescriptorsUsedUp::DescriptorsUsedUp(int spare) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  int highest = 2;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failure)) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // A little room above what is open, so that filling it is quick.
  rlimit lowered = limit;
  // With 9 as the highest open descriptor the limit becomes 26, so numbers up to 25 can still be
  // opened. The minimum keeps a smaller existing limit.
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(highest) + 1 + 16);
  savedSoftLimit_ = limit.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  lowered_ = true;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  // valid_ stays false here, yet the destructor still closes what was opened and restores the
  // limit.
  if (static_cast<int>(held_.size()) < spare) return;
  for (int i = 0; i < spare; ++i) {
    ::close(held_.back());
    held_.pop_back();
  }
  valid_ = true;
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
  for (int fd : held_) ::close(fd);
  if (lowered_) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(savedSoftLimit_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace platform::testing
