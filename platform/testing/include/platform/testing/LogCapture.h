// Test helper: captures the lines logged through platform::log while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace platform::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line equals text.
  bool contains(const std::string& text) const;
  // True when some captured line contains fragment.
  bool containsFragment(const std::string& fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace platform::testing
