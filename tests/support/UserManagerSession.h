// Test helper: runs the current test as an unprivileged user who has a
// systemd user manager of their own, beside the machine's and without
// touching it.
//
// The test starts again through the tests' launcher of private PID
// namespaces, as root, in private PID and mount namespaces (with its own
// /proc, so that it sees only its own processes).
// There, still root, the child mounts a tmpfs over /run/systemd holding an
// empty "system" folder (the user manager then believes the machine was
// booted with systemd), makes a cgroup for the user's manager, owned by the
// user, moves itself into it, starts "systemd --user" for the user with a
// fresh home and runtime folder, and drops its own privileges to the user's.
// The body of the test then runs as that user, reaching the manager through
// $XDG_RUNTIME_DIR/systemd/private. Everything in the namespace ends with
// the child; the parent removes the cgroups and the folders.
//
// Use it as the first statement of a test:
//   RELAY_RUN_AS_USER_WITH_USER_MANAGER({{"Port", "1234"}});
// In the parent it runs the child, reports its outcome and returns; in the
// child it returns once the manager is up. It skips the test (saying why)
// where the process is not root or the namespaces cannot be made.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TestRerun.h"

namespace relay::testing {

struct UserManagerSession {
  // Set in the parent: why the test cannot run here.
  std::optional<std::string> skipReason;
  // Set in the parent: how the child ran.
  std::optional<TestRerun> child;
};

// managerEnvironment: variables the manager (and so every unit) gets.
UserManagerSession enterUserManagerSession(
    const std::map<std::string, std::string>& managerEnvironment = {});

// The uid the test body runs as inside.
unsigned userManagerSessionUser();

}  // namespace relay::testing

#define RELAY_RUN_AS_USER_WITH_USER_MANAGER(...)                                 \
  do {                                                                           \
    auto relaySession_ = ::relay::testing::enterUserManagerSession(__VA_ARGS__); \
    if (relaySession_.skipReason) GTEST_SKIP() << *relaySession_.skipReason;     \
    if (relaySession_.child) RELAY_REPORT_TEST_RERUN(relaySession_.child);       \
  } while (0)
