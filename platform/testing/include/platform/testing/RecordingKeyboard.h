// Test double: a keyboard-event backend that records what is created and
// posted instead of typing, and can be told that creation or posting fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/KeyboardEvents.h"

namespace platform::testing {

class RecordingKeyboard : public KeyboardEventPoster {
 public:
  struct Creation {
    CGKeyCode keyCode = 0;
    bool keyDown = true;
    bool succeeded = true;
    friend bool operator==(const Creation&, const Creation&) = default;
  };

  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode keyCode, bool keyDown) override;
  std::expected<void, std::string> post(const KeyboardEvent& event) override;

  // Every creation asked for, in order, including the failed ones.
  std::vector<Creation> creations() const;
  // Every posted event, in order, with its flags.
  std::vector<KeyboardEvent> postedEvents() const;
  // From now on creating a key-down (or key-up) event fails.
  void setCreationFails(bool keyDownFails, bool keyUpFails);
  // From now on posting fails with reason (none: posting succeeds again);
  // failed posts are not recorded.
  void setPostingFails(std::optional<std::string> reason);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Creation> creations_;
  std::vector<KeyboardEvent> posted_;
  bool keyDownFails_ = false;
  bool keyUpFails_ = false;
  std::optional<std::string> postingFailure_;
};

// Installs a recorder as the process's keyboard-event backend while alive,
// then puts the previous backend back.
class ScopedRecordingKeyboard {
 public:
  ScopedRecordingKeyboard();
  ~ScopedRecordingKeyboard();
  ScopedRecordingKeyboard(const ScopedRecordingKeyboard&) = delete;
  ScopedRecordingKeyboard& operator=(const ScopedRecordingKeyboard&) = delete;

  RecordingKeyboard& operator*() const { return *recorder_; }
  RecordingKeyboard* operator->() const { return recorder_.get(); }

 private:
  std::shared_ptr<RecordingKeyboard> recorder_;
  std::shared_ptr<KeyboardEventPoster> previous_;
};

}  // namespace platform::testing
