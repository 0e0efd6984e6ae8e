// Delayed and main-thread execution on top of the platform's dispatch queues.
#pragma once

#include <chrono>
#include <optional>

#include "platform/DispatchQueue.h"

namespace RQFoundation {

// The delay asyncAfter uses for seconds: seconds * 1000 cut towards zero, in
// milliseconds. Out of the finite range: NaN and anything below zero mean
// "now"; beyond about a century (infinity included) is held at a century,
// which no process waits for, instead of overflowing the deadline.
std::chrono::milliseconds asyncAfterDelay(double seconds);

// Runs work on queue (never on the caller's thread) once the delay has passed.
void asyncAfter(platform::DispatchQueue& queue, double seconds, platform::DispatchQueue::Block work);

// Runs work at once on the main thread; from any other thread runs it on the
// main queue and waits until it has run. A caller holding something the main
// thread waits for must not use it.
void executeConditionallyOnMainQueue(const platform::DispatchQueue::Block& work);

}  // namespace RQFoundation
