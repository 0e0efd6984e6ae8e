#include "platform/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/ProcessInfo.h"
#include "platform/Thread.h"

namespace platform {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

std::string prefix() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char text[160];
  std::snprintf(text, sizeof text, "%s.%03lld ", stamp, static_cast<long long>(millis));
  return std::string(text) + processName() + "[" + std::to_string(processIdentifier()) + ":" +
         std::to_string(Thread::currentIdentifier()) + "] ";
}

}  // namespace

void log(std::string_view line) {
  std::lock_guard lock(logMutex());
  if (auto& sink = currentSink()) {
    sink(line);
    return;
  }
  std::string text = prefix();
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace platform
