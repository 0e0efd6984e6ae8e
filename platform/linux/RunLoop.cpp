// The Linux side of run loops: descriptors watched on a loop's own Asio
// context through its reactor.
#include <asio/posix/stream_descriptor.hpp>

#include "RunLoopImpl.h"

namespace platform {
namespace {

class AsioDescriptorWatch final : public DescriptorWatch {
 public:
  AsioDescriptorWatch(asio::io_context& io, int fd) : descriptor_(io) {
    std::error_code error;
    descriptor_.assign(fd, error);
    valid_ = !error;
  }
  ~AsioDescriptorWatch() override {
    cancel();
    if (valid_) descriptor_.release();
  }
  bool valid() const { return valid_; }

  void wait(Readiness readiness, std::function<void()> ready) override {
    if (!valid_) return;
    // A wait that completed before a cancel may still be queued to run: the
    // token it holds tells it that it was dropped.
    descriptor_.async_wait(readiness == Readiness::Readable
                               ? asio::posix::stream_descriptor::wait_read
                               : asio::posix::stream_descriptor::wait_write,
                           [live = live_, ready = std::move(ready)](const std::error_code& error) {
                             if (!error && *live) ready();
                           });
  }

  void cancel() override {
    *live_ = false;
    live_ = std::make_shared<bool>(true);
    std::error_code ignored;
    if (valid_) descriptor_.cancel(ignored);
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  bool valid_ = false;
};

}  // namespace

std::unique_ptr<DescriptorWatch> makeAsioDescriptorWatch(asio::io_context& io, int fd) {
  auto watch = std::make_unique<AsioDescriptorWatch>(io, fd);
  if (!watch->valid()) return nullptr;
  return watch;
}

}  // namespace platform
