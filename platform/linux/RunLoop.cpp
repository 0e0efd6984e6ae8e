// The Linux side of run loops: descriptors watched on a loop's own Asio
// context through its reactor.
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <new>
#include <system_error>

#include "RunLoopImpl.h"
#include "platform/Error.h"

namespace platform {
namespace {

class AsioDescriptorWatch final : public DescriptorWatch {
 public:
  // The descriptor object opens the loop's reactor when it is the first;
  // made by make() only, which turns that failure into a value.
  AsioDescriptorWatch(asio::io_context& io, int fd, std::error_code& error) : descriptor_(io) {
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

std::unique_ptr<DescriptorWatch> makeAsioDescriptorWatch(asio::io_context& io, int fd,
                                                         Error* error) {
  std::error_code failure;
  try {
    auto watch = std::make_unique<AsioDescriptorWatch>(io, fd, failure);
    if (watch->valid()) return watch;
  } catch (const std::system_error& thrown) {
    failure = thrown.code();
  } catch (const std::bad_alloc&) {
    failure = std::make_error_code(std::errc::not_enough_memory);
  }
  if (error) *error = Error::posix(failure ? failure.value() : EBADF);
  return nullptr;
}

}  // namespace platform
