// A test double for accessibility trust whose answer a test switches, and a
// guard that installs it for the life of a test and restores the default
// backend afterwards.
#pragma once

#include <atomic>
#include <memory>

#include "platform/Accessibility.h"

namespace platform::testing {

class SwitchableAccessibility final : public AccessibilityBackend {
 public:
  explicit SwitchableAccessibility(bool trusted = false) : trusted_(trusted) {}

  bool isProcessTrusted() override;
  // Counts the prompt; grants trust when grantsTrustOnPrompt was set.
  bool promptTrustProcess() override;

  void setTrusted(bool trusted) { trusted_.store(trusted); }
  void setGrantsTrustOnPrompt(bool grants) { grantsOnPrompt_.store(grants); }
  int promptCount() const { return prompts_.load(); }
  int queryCount() const { return queries_.load(); }

 private:
  std::atomic<bool> trusted_;
  std::atomic<bool> grantsOnPrompt_{false};
  std::atomic<int> prompts_{0};
  std::atomic<int> queries_{0};
};

class ScopedAccessibility {
 public:
  explicit ScopedAccessibility(bool trusted = false);
  ~ScopedAccessibility();
  ScopedAccessibility(const ScopedAccessibility&) = delete;
  ScopedAccessibility& operator=(const ScopedAccessibility&) = delete;

  SwitchableAccessibility& operator*() const { return *backend_; }
  SwitchableAccessibility* operator->() const { return backend_.get(); }

 private:
  std::shared_ptr<SwitchableAccessibility> backend_;
};

}  // namespace platform::testing
