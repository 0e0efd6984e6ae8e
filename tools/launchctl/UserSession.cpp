#include "UserSession.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "SessionFiles.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "relay/BuildSettings.h"

namespace launchctl {
namespace {

namespace fs = std::filesystem;

std::string unitName(const std::string& label) { return label + ".service"; }

// A bare program name, looked up in PATH as the supervisor's spawn would.
std::expected<std::string, std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = platform::environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty() || folder.front() != '/') continue;
    auto candidate = fs::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::unexpected("the program \"" + program + "\" is not in PATH");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<UserManager> UserManager::find() {
  auto runtime = platform::environmentValue("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  auto socketPath = fs::path(*runtime) / "systemd/private";
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != ::getuid()) {
    return std::nullopt;
  }
  if (::access(relay::settings::kSystemctlPath, X_OK) != 0) return std::nullopt;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.string().size() >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, socketPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A socket left by a manager that has ended refuses the connection.
  bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!answers) return std::nullopt;
  return UserManager();
}

bool UserManager::hasUnit(const std::string& label) const {
  return isWrittenByLaunchctl(unitFile(label));
}

bool UserManager::hasForeignUnit(const std::string& label) const {
  std::error_code error;
  return fs::exists(fs::symlink_status(unitFile(label), error)) && !hasUnit(label);
}

UserManager::Run UserManager::systemctl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"--user", "--no-pager"});
  platform::Process process;
  process.setExecutableURL(relay::settings::kSystemctlPath);
  process.setArguments(std::move(arguments));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::pipe);
  if (auto started = process.run(); !started) {
    return {-1, started.error().localizedDescription()};
  }
  process.waitUntilExit();
  int status = process.terminationReason() == platform::Process::TerminationReason::exit
                   ? process.terminationStatus()
                   : 128 + process.terminationStatus();
  return {status, process.standardOutputData() + process.standardErrorData()};
}

std::expected<void, std::string> UserManager::systemctlOrError(
    std::vector<std::string> arguments) const {
  std::string command = "systemctl --user";
  for (const auto& argument : arguments) command += " " + argument;
  Run run = systemctl(std::move(arguments));
  if (run.status == 0) return {};
  return std::unexpected(command + " failed (status " + std::to_string(run.status) +
                         "): " + trimmed(run.output));
}

void UserManager::shareDisplay() const {
  Run environment = systemctl({"show-environment"});
  if (environment.status != 0) return;
  std::stringstream lines(environment.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("DISPLAY=") || line.starts_with("WAYLAND_DISPLAY=")) return;
  }
  std::vector<std::string> arguments{"import-environment"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    if (platform::environmentValue(name)) arguments.push_back(name);
  }
  if (arguments.size() > 1) systemctl(arguments);
}

std::expected<void, std::string> UserManager::load(const SupervisedJob& job,
                                                   const fs::path& plist) const {
  auto program = resolveProgram(job.program);
  if (!program) return std::unexpected(job.label + ": " + program.error());
  SupervisedJob resolved = job;
  resolved.program = *program;

  // Started with the graphical session where the session has one, so that
  // the program finds the display; else with the manager itself.
  UnitTarget target = systemctl({"is-active", "--quiet", "graphical-session.target"}).status == 0
                          ? UnitTarget::graphicalSession
                          : UnitTarget::defaultTarget;
  auto unit = systemdUnit(resolved, plist, target);
  if (!unit) return std::unexpected(job.label + ": " + unit.error());
  auto file = unitFile(job.label);
  if (auto written = writeFileAtomically(file, *unit); !written) {
    return std::unexpected(written.error());
  }
  auto undo = [&](std::string error) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(file, ignored);
    systemctl({"daemon-reload"});
    return std::unexpected(std::move(error));
  };
  if (auto reloaded = systemctlOrError({"daemon-reload"}); !reloaded) return undo(reloaded.error());

  bool startsAtLoad =
      job.runAtLoad || job.keepAlive == SupervisedJob::KeepAlive::always;
  if (!startsAtLoad) return {};
  if (auto enabled = systemctlOrError({"enable", "--quiet", unitName(job.label)}); !enabled) {
    return undo(enabled.error());
  }
  shareDisplay();
  // Queued, not waited for: as with a launch job, the load is done once the
  // start is asked for. A program that ends (or cannot start) at once leaves
  // the job loaded, and the manager restarts it as Restart= says.
  if (auto started = systemctlOrError({"start", "--no-block", unitName(job.label)}); !started) {
    return std::unexpected(started.error());
  }
  return {};
}

std::expected<void, std::string> UserManager::unload(const std::string& label) const {
  // Stopping waits for the program to end (TimeoutStopSec, then SIGKILL).
  auto stopped = systemctlOrError({"disable", "--now", "--quiet", unitName(label)});
  std::error_code ignored;
  fs::remove(unitFile(label), ignored);
  systemctl({"daemon-reload"});
  // A unit that failed is remembered until reset; leave nothing behind.
  systemctl({"reset-failed", unitName(label)});
  if (!stopped) return std::unexpected(stopped.error());
  return {};
}

std::expected<void, std::string> writeAutostartEntry(const std::string& label,
                                                     const fs::path& plist) {
  auto file = autostartFile(label);
  std::error_code error;
  if (fs::exists(fs::symlink_status(file, error)) && !isWrittenByLaunchctl(file)) {
    return std::unexpected(file.string() + " exists and was not written by launchctl");
  }
  auto entry = autostartEntry(label, platform::executablePath(), fs::absolute(plist, error));
  if (!entry) return std::unexpected(label + ": " + entry.error());
  return writeFileAtomically(file, *entry);
}

bool removeAutostartEntry(const std::string& label) {
  auto file = autostartFile(label);
  if (!isWrittenByLaunchctl(file)) return false;
  std::error_code ignored;
  return fs::remove(file, ignored);
}

std::expected<void, std::string> writeFileAtomically(const fs::path& file,
                                                     const std::string& text) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(file.parent_path().string() + ": " + error.message());
  auto temporary = file.parent_path() /
                   ("." + file.filename().string() + "." + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(temporary, error);
      return std::unexpected(temporary.string() + ": cannot be written");
    }
  }
  fs::rename(temporary, file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(file.string() + ": " + error.message());
  }
  return {};
}

}  // namespace launchctl
