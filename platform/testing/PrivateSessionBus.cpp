/*
 * Starts a dbus-daemon for the object's lifetime and points DBUS_SESSION_BUS_ADDRESS at it, so
 * code that reads the variable afterwards finds the private bus. The destructor ends the daemon
 * and restores the variable. If the daemon cannot be started, the variable keeps its earlier
 * value.
 */
#include "platform/testing/PrivateSessionBus.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace platform::testing {

PrivateSessionBus::PrivateSessionBus() {
  if (const char* saved = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    savedAddress_ = saved;
  }
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's write end becomes descriptor 1, where --print-address=1 sends the address.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                  const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address=1"), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
  // Once the parent's write end is closed as well, the read loop below ends even if the daemon
  // exits without printing a line.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  // The daemon prints its address on one line once it listens.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(fds[0]);
  if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateSessionBus::signalDaemon(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie process is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (hadAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace platform::testing
