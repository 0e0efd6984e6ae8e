/*
 * Runs a headless Wayland compositor under a given user id, and client programs whose output is
 * read line by line. The compositor gets a private runtime folder, is started through setpriv and
 * counts as started once a client can make a round trip to it. It can be stopped and started again
 * in the same folder, which is removed at the end. Output arrives through handlers and is kept
 * under a mutex, so that the test can read it while the programs run.
 */
#include "platform/testing/WaylandTestSession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Searches the PATH of this process, not the one given to the child. If nothing executable is
// found, the answer is a path under /usr/bin that may not exist, and the failure shows when the
// program is run.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + program;
}

// Whether a client can connect and make a round trip.
bool answers(const std::string& runtimeDirectory, const std::string& displayName) {
  // An absolute path makes libwayland connect to this very socket, without consulting
  // XDG_RUNTIME_DIR of the test process.
  const std::string socket = runtimeDirectory + "/" + displayName;
  wl_display* display = wl_display_connect(socket.c_str());
  if (!display) return false;
  // Connecting can succeed as soon as the socket listens; the round trip shows that the compositor
  // is also serving requests.
  const bool alive = wl_display_roundtrip(display) >= 0;
  wl_display_disconnect(display);
  return alive;
}

}  // namespace

HeadlessCompositor::HeadlessCompositor(Kind kind, unsigned uid) : kind_(kind), uid_(uid) {
  char folder[] = "/tmp/relay-wayland.XXXXXX";
  // mkdtemp replaces the six X in place, so folder holds the real name afterwards. On failure
  // runtimeDirectory_ stays empty, which makes start() return false.
  if (!::mkdtemp(folder)) return;
  runtimeDirectory_ = folder;
  // The compositor's own folder: it refuses a runtime folder that others
  // may enter, and it writes its sockets there.
  if (::chown(folder, uid_, uid_) != 0 || ::chmod(folder, 0700) != 0) return;
  // An empty file is enough: sway is pointed to it with -c and so does not look for a
  // configuration of its own. It is created by the calling user and therefore handed over below.
  std::ofstream(runtimeDirectory_ + "/config").close();
  if (::chown((runtimeDirectory_ + "/config").c_str(), uid_, uid_) != 0) return;
  start();
}

HeadlessCompositor::~HeadlessCompositor() {
  stop();
  if (!runtimeDirectory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDirectory_, ignored);
  }
}

// Calling it again while a process is held changes nothing and returns true. That holds even if
// the compositor has exited by itself; stop() has to clear it first.
bool HeadlessCompositor::start() {
  if (process_ || runtimeDirectory_.empty()) return process_ != nullptr;
  const std::string id = std::to_string(uid_);
  // setpriv changes the ids and then replaces itself with the compositor, so signals sent to the
  // process reach the compositor directly. The "--" ends setpriv's own options.
  std::vector<std::string> arguments{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  std::map<std::string, std::string> environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                 {"HOME", runtimeDirectory_},
                                                 {"XDG_RUNTIME_DIR", runtimeDirectory_}};
  if (kind_ == Kind::sway) {
    arguments.insert(arguments.end(), {findOnPath("sway"), "-c", runtimeDirectory_ + "/config"});
    environment["WLR_BACKENDS"] = "headless";
    environment["WLR_RENDERER"] = "pixman";
    environment["WLR_LIBINPUT_NO_DEVICES"] = "1";
  } else {
    arguments.insert(arguments.end(), {findOnPath("weston"), "--backend=headless-backend.so",
                                       "--socket=" + displayName_, "--no-config"});
  }
  auto process = std::make_unique<Process>();
  process->setExecutableURL(findOnPath("setpriv"));
  process->setArguments(arguments);
  process->setEnvironment(environment);
  process->setCurrentDirectoryURL(runtimeDirectory_);
  process->setStandardOutput(Process::Output::pipe);
  process->setStandardError(Process::Output::pipe);
  // The handler captures a copy of log_ instead of this. Both streams are appended to the same
  // text, in the order their data arrives.
  auto keep = [log = log_](std::span<const std::uint8_t> data) {
    std::lock_guard lock(log->mutex);
    log->text.append(reinterpret_cast<const char*>(data.data()), data.size());
  };
  process->setStandardOutputReadabilityHandler(keep);
  process->setStandardErrorReadabilityHandler(keep);
  if (!process->run()) return false;
  // sway names its first socket wayland-1 in a folder of its own.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Ends early when the process exits, so a compositor that cannot start does not cost the full 30
  // seconds.
  while (Clock::now() < deadline && process->isRunning()) {
    if (answers(runtimeDirectory_, displayName_)) {
      // Set only after an answer, so a process_ that is not null means the compositor was
      // reachable once.
      process_ = std::move(process);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (process->isRunning()) process->sendSignal(SIGKILL);
  process->waitUntilExit();
  return false;
}

void HeadlessCompositor::stop() {
  if (!process_) return;
  // Waiting before the files are removed ensures that no running compositor loses its socket.
  // Errors are ignored because an orderly exit may have removed the files already.
  process_->terminate();
  process_->waitUntilExit();
  process_.reset();
  // A compositor that was killed leaves its socket behind.
  std::error_code ignored;
  std::filesystem::remove(runtimeDirectory_ + "/" + displayName_, ignored);
  std::filesystem::remove(runtimeDirectory_ + "/" + displayName_ + ".lock", ignored);
}

void HeadlessCompositor::sendSignal(int signal) {
  if (process_) process_->sendSignal(signal);
}

std::map<std::string, std::string> HeadlessCompositor::clientEnvironment() const {
  return {{"WAYLAND_DISPLAY", displayName_}, {"XDG_RUNTIME_DIR", runtimeDirectory_}};
}

// Finds the IPC socket by its name in the runtime folder, so under weston, which makes none, the
// result is false. It blocks until swaymsg ends.
bool HeadlessCompositor::swaymsg(const std::string& command) const {
  std::string socket;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory_, error)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) socket = entry.path();
  }
  if (socket.empty()) return false;
  Process process;
  process.setExecutableURL(findOnPath("swaymsg"));
  process.setArguments({"--socket", socket, command});
  process.setStandardOutput(Process::Output::pipe);
  process.setStandardError(Process::Output::pipe);
  if (!process.run()) return false;
  process.waitUntilExit();
  // The status counts only after a normal exit; an end by signal is a failure.
  return process.terminationReason() == Process::TerminationReason::exit &&
         process.terminationStatus() == 0;
}

std::string HeadlessCompositor::log() const {
  std::lock_guard lock(log_->mutex);
  return log_->text;
}

LineReadingProcess::LineReadingProcess(const std::string& executable,
                                       std::vector<std::string> arguments,
                                       std::map<std::string, std::string> environment) {
  process_.setExecutableURL(executable.find('/') == std::string::npos ? findOnPath(executable)
                                                                      : executable);
  process_.setArguments(std::move(arguments));
  process_.setEnvironment(std::move(environment));
  process_.setStandardOutput(Process::Output::pipe);
  process_.setStandardError(Process::Output::pipe);
  // The handlers use this object's members, so they rely on it staying at its address while the
  // process runs.
  process_.setStandardOutputReadabilityHandler([this](std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    partial_.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Data comes in arbitrary pieces: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
    // The unfinished rest waits in partial_.
    for (auto newline = partial_.find('\n'); newline != std::string::npos;
         newline = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
    changed_.notify_all();
  });
  process_.setStandardErrorReadabilityHandler([this](std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    errorOutput_.append(reinterpret_cast<const char*>(data.data()), data.size());
  });
  started_ = process_.run().has_value();
}

LineReadingProcess::~LineReadingProcess() {
  if (started_) {
    // Killed rather than asked, so that a program that ignores SIGTERM cannot hold up the
    // destructor.
    if (process_.isRunning()) process_.sendSignal(SIGKILL);
    process_.waitUntilExit();
  }
}

// Looks through all lines received so far, so a line that came before the call also counts. Text
// without its newline and error output are not searched.
bool LineReadingProcess::waitForLine(const std::string& fragment, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> LineReadingProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Error output comes last whatever the order of arrival, after any unfinished line.
std::string LineReadingProcess::output() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text + partial_ + errorOutput_;
}

}  // namespace platform::testing
