#include "platform/KeyboardEvents.h"

#include "BackendSlot.h"

namespace platform {
namespace {

class NoKeyboardEvents final : public KeyboardEventPoster {
 public:
  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode, bool) override {
    return std::nullopt;
  }
  std::expected<void, std::string> post(const KeyboardEvent&) override {
    return std::unexpected(std::string("no input-event backend is available"));
  }
};

detail::BackendSlot<KeyboardEventPoster> slot;

}  // namespace

std::shared_ptr<KeyboardEventPoster> keyboardEventPoster() { return slot.get<NoKeyboardEvents>(); }
void setKeyboardEventPoster(std::shared_ptr<KeyboardEventPoster> poster) {
  slot.set(std::move(poster));
}

}  // namespace platform
