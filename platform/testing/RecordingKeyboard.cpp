/*
 * Records the keyboard events that code under test creates and posts, and fails on request. One
 * mutex guards the records and the failure settings, and the getters return copies, so a test can
 * inspect them while other threads post. The scoped type installs a fresh recorder and puts the
 * previous poster back when it ends.
 */
#include "platform/testing/RecordingKeyboard.h"

namespace platform::testing {

std::optional<KeyboardEvent> RecordingKeyboard::createKeyboardEvent(CGKeyCode keyCode,
                                                                    bool keyDown) {
  std::lock_guard lock(mutex_);
  const bool fails = keyDown ? keyDownFails_ : keyUpFails_;
  // Recorded before the failure is returned, so creations() also lists failed attempts, marked
  // false.
  creations_.push_back(Creation{keyCode, keyDown, !fails});
  if (fails) return std::nullopt;
  return KeyboardEvent{keyCode, keyDown, 0};
}

std::expected<void, std::string> RecordingKeyboard::post(const KeyboardEvent& event) {
  std::lock_guard lock(mutex_);
  // A refused event is not added to posted_.
  if (postingFailure_) return std::unexpected(*postingFailure_);
  posted_.push_back(event);
  return {};
}

void RecordingKeyboard::setPostingFails(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  postingFailure_ = std::move(reason);
}

std::vector<RecordingKeyboard::Creation> RecordingKeyboard::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

std::vector<KeyboardEvent> RecordingKeyboard::postedEvents() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void RecordingKeyboard::setCreationFails(bool keyDownFails, bool keyUpFails) {
  std::lock_guard lock(mutex_);
  keyDownFails_ = keyDownFails;
  keyUpFails_ = keyUpFails;
}

// Empties the records only; failures that were switched on stay on.
void RecordingKeyboard::clear() {
  std::lock_guard lock(mutex_);
  creations_.clear();
  posted_.clear();
}

ScopedRecordingKeyboard::ScopedRecordingKeyboard()
    : recorder_(std::make_shared<RecordingKeyboard>()), previous_(keyboardEventPoster()) {
  setKeyboardEventPoster(recorder_);
}

ScopedRecordingKeyboard::~ScopedRecordingKeyboard() { setKeyboardEventPoster(previous_); }

}  // namespace platform::testing
