#include "RQFoundation/Utilities/DispatchQueueExtensions.h"

#include <cmath>
#include <cstdint>

#include "platform/RunLoop.h"

namespace RQFoundation {

std::chrono::milliseconds asyncAfterDelay(double seconds) {
  // A century in milliseconds: far from where now() + delay could overflow
  // the clock's 64-bit nanoseconds.
  constexpr std::int64_t kLongest = 100LL * 366 * 24 * 3600 * 1000;
  double milliseconds = seconds * 1000.0;
  if (std::isnan(milliseconds) || milliseconds <= 0) return std::chrono::milliseconds(0);
  if (milliseconds >= static_cast<double>(kLongest)) return std::chrono::milliseconds(kLongest);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(milliseconds)));
}

void asyncAfter(platform::DispatchQueue& queue, double seconds, platform::DispatchQueue::Block work) {
  queue.asyncAfter(asyncAfterDelay(seconds), std::move(work));
}

void executeConditionallyOnMainQueue(const platform::DispatchQueue::Block& work) {
  if (platform::isMainThread()) {
    work();
    return;
  }
  platform::DispatchQueue::main().sync(work);
}

}  // namespace RQFoundation
