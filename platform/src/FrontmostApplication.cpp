#include "platform/FrontmostApplication.h"

#include "BackendSlot.h"

namespace platform {
namespace {

class NoFrontmostApplication final : public FrontmostApplicationBackend {
 public:
  std::expected<std::vector<std::string>, std::string> frontmostApplicationNames() override {
    return std::unexpected(std::string("no desktop backend tells the focused application"));
  }
};

detail::BackendSlot<FrontmostApplicationBackend> slot;

}  // namespace

std::shared_ptr<FrontmostApplicationBackend> frontmostApplicationBackend() {
  return slot.get<NoFrontmostApplication>();
}

void setFrontmostApplicationBackend(std::shared_ptr<FrontmostApplicationBackend> backend) {
  slot.set(std::move(backend));
}

}  // namespace platform
