// Threads with a chosen stack size. Programs that keep a thread per
// connection need small stacks, so the size is the caller's decision and not
// the system's default.
//
// A detached thread runs its body once and ends; whatever the body captures
// lives until it returns. Any thread may start one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Error.h"

namespace platform {

class Thread {
 public:
  using Body = std::function<void()>;

  // The stack of a thread started without an explicit size.
  static constexpr std::size_t kDefaultStackSize = 8 * 1024 * 1024;

  // Starts body on a new detached thread with a stack of stackSize bytes
  // (raised to the system's minimum when smaller). name, when not empty,
  // becomes the thread's name (cut to the system's 15 characters).
  // Answers false and hands out the error when the thread cannot be made;
  // the body is then dropped without running.
  static bool detachNew(Body body, std::size_t stackSize, const std::string& name = {},
                        Error* error = nullptr);

  // The name of the calling thread (empty when it has none).
  static std::string currentName();

  // The system's number for the calling thread; the main thread's equals the
  // process identifier.
  static long currentIdentifier();
};

}  // namespace platform
