// The process-wide choice of backend for one desktop facility: whatever was
// installed last, or an inert default made on first use. Any thread may call.
#pragma once

#include <memory>
#include <mutex>

namespace platform::detail {

template <typename Backend>
class BackendSlot {
 public:
  template <typename Default>
  std::shared_ptr<Backend> get() {
    std::lock_guard lock(mutex_);
    if (!installed_) installed_ = std::make_shared<Default>();
    return installed_;
  }

  void set(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(backend);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Backend> installed_;
};

}  // namespace platform::detail
