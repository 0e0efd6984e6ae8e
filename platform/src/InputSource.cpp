#include "platform/InputSource.h"

#include "BackendSlot.h"

namespace platform {
namespace {

class NoInputSource final : public InputSourceBackend {
 public:
  std::optional<KeyboardInputSource> currentKeyboardInputSource() override {
    return std::nullopt;
  }
};

detail::BackendSlot<InputSourceBackend> slot;

}  // namespace

std::shared_ptr<InputSourceBackend> inputSourceBackend() { return slot.get<NoInputSource>(); }
void setInputSourceBackend(std::shared_ptr<InputSourceBackend> backend) {
  slot.set(std::move(backend));
}

}  // namespace platform
