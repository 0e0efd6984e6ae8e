// A test double for the focused application whose names a test sets, and a
// guard that installs it for the life of a test and restores the default
// backend afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FrontmostApplication.h"

namespace platform::testing {

class FixedFrontmostApplication final : public FrontmostApplicationBackend {
 public:
  std::expected<std::vector<std::string>, std::string> frontmostApplicationNames() override;
  // The names the next queries answer.
  void setNames(std::vector<std::string> names);

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class ScopedFrontmostApplication {
 public:
  ScopedFrontmostApplication();
  ~ScopedFrontmostApplication();
  ScopedFrontmostApplication(const ScopedFrontmostApplication&) = delete;
  ScopedFrontmostApplication& operator=(const ScopedFrontmostApplication&) = delete;

  FixedFrontmostApplication* operator->() const { return backend_.get(); }

 private:
  std::shared_ptr<FixedFrontmostApplication> backend_ =
      std::make_shared<FixedFrontmostApplication>();
};

}  // namespace platform::testing
