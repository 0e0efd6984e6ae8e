// Test helpers for the Wayland desktop backends: a headless compositor (sway,
// which offers the virtual keyboard protocol, or weston, which does not) run
// as an unprivileged user, since sway refuses to run as root, in a runtime
// folder of that user's with mode 0700; and child programs whose standard
// output the test reads line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform::testing {

class HeadlessCompositor {
 public:
  enum class Kind { sway, weston };
  // The user the compositor runs as: nobody, unless the test says otherwise.
  static constexpr unsigned kDefaultUid = 65534;

  // Starts the compositor; check isRunning(). It stops with this object, and
  // its runtime folder is removed.
  explicit HeadlessCompositor(Kind kind, unsigned uid = kDefaultUid);
  ~HeadlessCompositor();
  HeadlessCompositor(const HeadlessCompositor&) = delete;
  HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

  bool isRunning() const { return process_ != nullptr; }
  // Ends the compositor and waits until it is gone.
  void stop();
  // Starts it again in the same folder under the same display name; true
  // once clients can connect.
  bool start();
  // Sends it a signal: SIGSTOP makes it a compositor that no longer answers.
  void sendSignal(int signal);

  // WAYLAND_DISPLAY and XDG_RUNTIME_DIR for a client of this compositor.
  std::map<std::string, std::string> clientEnvironment() const;
  const std::string& displayName() const { return displayName_; }
  const std::string& runtimeDirectory() const { return runtimeDirectory_; }
  // Runs one sway command through its IPC socket (sway only); true when sway
  // accepted it.
  bool swaymsg(const std::string& command) const;
  // What the compositor wrote, for failure messages.
  std::string log() const;

 private:
  Kind kind_;
  unsigned uid_;
  std::string runtimeDirectory_;
  std::string displayName_ = "wayland-1";
  std::unique_ptr<Process> process_;
  struct Log {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A child process whose standard output is read as lines.
class LineReadingProcess {
 public:
  LineReadingProcess(const std::string& executable, std::vector<std::string> arguments,
                     std::map<std::string, std::string> environment);
  ~LineReadingProcess();
  bool started() const { return started_; }
  // Waits until a line holds fragment; answers whether one came in time.
  bool waitForLine(const std::string& fragment,
                   std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<std::string> lines() const;
  std::string output() const;

 private:
  Process process_;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::string errorOutput_;
};

}  // namespace platform::testing
