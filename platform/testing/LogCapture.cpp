/*
 * Collects log lines for a test by replacing the log sink with one that appends to lines_. The
 * destructor restores the previous sink, so nested captures must end in reverse order. One mutex
 * covers the sink and the queries, as lines may arrive from other threads.
 */
#include "platform/testing/LogCapture.h"

#include <algorithm>

namespace platform::testing {

LogCapture::LogCapture() {
  previous_ = setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Matches a whole line exactly; containsFragment looks inside lines.
bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

bool LogCapture::containsFragment(const std::string& fragment) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(fragment) != std::string::npos;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace platform::testing
