/*
 * Hands a tree to an unprivileged owner and runs a function in a forked child under that identity.
 * What the body changes in memory stays in the child; only its exit status comes back.
 */
#include "UnprivilegedUser.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace relay::testing {
namespace {
constexpr uid_t kUnprivilegedUser = 65534;
}

void giveToUnprivilegedUser(const std::filesystem::path& root) {
  if (::geteuid() != 0) return;
  (void)::lchown(root.c_str(), kUnprivilegedUser, kUnprivilegedUser);
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    (void)::lchown(it->path().c_str(), kUnprivilegedUser, kUnprivilegedUser);
  }
}

int runUnprivileged(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The user ID goes last: once it is dropped, the process may no longer change its groups.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0 ||
         ::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0)) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // The body should answer 0 to 254: 255 stands for a failed switch, and 256 would come back as 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace relay::testing
