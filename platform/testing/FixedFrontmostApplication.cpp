/*
 * Answers queries for the frontmost applications with a list that a test sets, under a mutex so
 * that it can change between threads. The scoped type installs its backend when built and passes
 * null when destroyed.
 */
#include "platform/testing/FixedFrontmostApplication.h"

namespace platform::testing {

std::expected<std::vector<std::string>, std::string>
FixedFrontmostApplication::frontmostApplicationNames() {
  std::lock_guard lock(mutex_);
  return names_;
}

void FixedFrontmostApplication::setNames(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  names_ = std::move(names);
}

ScopedFrontmostApplication::ScopedFrontmostApplication() {
  setFrontmostApplicationBackend(backend_);
}

ScopedFrontmostApplication::~ScopedFrontmostApplication() {
  setFrontmostApplicationBackend(nullptr);
}

}  // namespace platform::testing
