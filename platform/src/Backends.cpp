// The process-wide choice of backend for the desktop facilities, and the
// defaults used until a real backend is installed.
#include <mutex>

#include "platform/Accessibility.h"
#include "platform/InputSource.h"
#include "platform/KeyboardEvents.h"
#include "platform/Log.h"

namespace platform {
namespace {

class UntrustedAccessibility final : public AccessibilityBackend {
 public:
  // Answers no whatever the system says; the first call on this object also writes the reason to
  // the log.
  bool isProcessTrusted() override {
    explainOnce();
    return false;
  }
  bool promptTrustProcess() override { return isProcessTrusted(); }

 private:
  void explainOnce() {
    // once_ belongs to the object, so threads asking at the same moment produce one line, while a
    // default created later would log again.
    std::call_once(once_, [] {
      log("Accessibility: no input-event backend is available, so this process cannot post "
          "keystrokes and is not trusted");
    });
  }
  std::once_flag once_;
};

class NoKeyboardEvents final : public KeyboardEventPoster {
 public:
  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode, bool) override {
    // Callers get an empty optional rather than an event, and post below drops whatever it is
    // handed.
    return std::nullopt;
  }
  void post(const KeyboardEvent&) override {}
};

class NoInputSource final : public InputSourceBackend {
 public:
  std::optional<KeyboardInputSource> currentKeyboardInputSource() override {
    return std::nullopt;
  }
};

template <typename Backend>
struct Slot {
  std::mutex mutex;
  std::shared_ptr<Backend> installed;
};

// Default appears in no parameter, so it can't be deduced and callers must name both types.
template <typename Backend, typename Default>
std::shared_ptr<Backend> get(Slot<Backend>& slot) {
  std::lock_guard lock(slot.mutex);
  // Created on first use and under the lock, so racing callers share one object. A slot set to
  // null counts as empty and gets a fresh default here.
  if (!slot.installed) slot.installed = std::make_shared<Default>();
  // The returned copy shares ownership, so a caller can go on using its backend after set has
  // replaced it.
  return slot.installed;
}

template <typename Backend>
void set(Slot<Backend>& slot, std::shared_ptr<Backend> backend) {
  std::lock_guard lock(slot.mutex);
  slot.installed = std::move(backend);
}

Slot<AccessibilityBackend> accessibilitySlot;
Slot<KeyboardEventPoster> keyboardSlot;
Slot<InputSourceBackend> inputSourceSlot;

}  // namespace

std::shared_ptr<AccessibilityBackend> accessibilityBackend() {
  return get<AccessibilityBackend, UntrustedAccessibility>(accessibilitySlot);
}
void setAccessibilityBackend(std::shared_ptr<AccessibilityBackend> backend) {
  set(accessibilitySlot, std::move(backend));
}

std::shared_ptr<KeyboardEventPoster> keyboardEventPoster() {
  return get<KeyboardEventPoster, NoKeyboardEvents>(keyboardSlot);
}
void setKeyboardEventPoster(std::shared_ptr<KeyboardEventPoster> poster) {
  set(keyboardSlot, std::move(poster));
}

std::shared_ptr<InputSourceBackend> inputSourceBackend() {
  return get<InputSourceBackend, NoInputSource>(inputSourceSlot);
}
void setInputSourceBackend(std::shared_ptr<InputSourceBackend> backend) {
  set(inputSourceSlot, std::move(backend));
}

}  // namespace platform
