// Per-user job supervision, the part of the launchctl tool that needs the
// operating system: the user's private runtime folder, the state folder of
// loaded jobs in it, the detached supervisor process that keeps one job's
// program running, and stopping that supervisor again.
//
// A job is loaded while its supervisor holds the job's name in the abstract
// socket namespace (derived from the user and the label) and the lock on the
// job's lock file. The kernel releases both when the
// supervisor ends, so no stale state outlives a supervisor, and two loads
// racing for one label end with one supervisor. The name is no file: deleting
// the lock file, or the whole state folder, leaves the job loaded, and the
// next load or unload finds its supervisor by the name. The lock file in the
// private state folder keeps the job to one supervisor should another user
// squat on the name. JobSupervisor::load forks; call it from a single-threaded
// process (the launchctl tool is one).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace launchctl {

struct SupervisedJob {
  // When the supervisor starts the program again after it has ended.
  enum class KeepAlive {
    never,
    always,
    afterFailure,  // any end but exit status 0, a signal death included
    afterSuccess,  // exit status 0 only
  };

  std::string label;
  // The executable; a name without a slash is looked up in PATH.
  std::string program;
  // The argument vector, its first element included.
  std::vector<std::string> arguments;
  bool runAtLoad = false;
  KeepAlive keepAlive = KeepAlive::never;
  // The least time between two starts of the program.
  std::chrono::seconds throttleInterval{10};
  // How long a stopped program has between SIGTERM and SIGKILL.
  std::chrono::seconds exitTimeOut{5};
  // Where the program's output goes; empty: nowhere.
  std::string standardOutPath;
  std::string standardErrorPath;
};

class JobSupervisor {
 public:
  enum class LoadOutcome { loaded, alreadyLoaded };
  enum class UnloadOutcome { unloaded, notLoaded };

  // The state folder "launchctl" in the user's runtime folder
  // (platform::FileManager::userRuntimeDirectory()), created private. A job
  // has one name, and one disabled mark (kept in "launchctl" in the user's
  // configuration folder), whichever runtime folder a run finds (one with
  // XDG_RUNTIME_DIR, one without), so that it has one supervisor and is
  // disabled or not for every run alike.
  // forStopping: when the state folder is refused, one without a state folder
  // that finds supervisors by their names alone.
  static std::expected<JobSupervisor, platform::Error> open(bool forStopping = false);
  // A given state folder (created private when missing), whose jobs' names
  // and marks are its own: supervisors of two such folders never meet.
  static std::expected<JobSupervisor, platform::Error> open(std::filesystem::path stateDirectory);

  // Labels become file names: letters, digits, ".", "-" and "_", not starting
  // with ".", at most 200 characters.
  static bool isValidLabel(std::string_view label);

  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }

  // A mark that an earlier launchctl left in the state folder of any runtime
  // folder this run can name (FileManager::possibleUserRuntimeDirectories())
  // counts too, until the job is enabled, which removes them all.
  bool isDisabled(const std::string& label) const;
  std::expected<void, platform::Error> setDisabled(const std::string& label, bool disabled) const;

  // The job's name in the abstract socket namespace (without its leading NUL).
  std::string jobName(const std::string& label) const;

  // The process ID of the job's supervisor while the job is loaded; 0 when
  // the job is loaded by a supervisor whose process this one cannot name (one
  // in a PID namespace it cannot see).
  std::optional<int> supervisorProcess(const std::string& label) const;

  // Starts a detached supervisor for the job and returns once it runs (and,
  // when the job runs at load, once it has started the program).
  std::expected<LoadOutcome, platform::Error> load(const SupervisedJob& job) const;

  // Asks the job's supervisor to stop its program and end, and waits until it
  // has ended, for at most patience. Fails, and signals nothing, when the
  // supervisor's process cannot be named.
  std::expected<UnloadOutcome, platform::Error> unload(const std::string& label,
                                             std::chrono::milliseconds patience) const;

 private:
  explicit JobSupervisor(std::filesystem::path stateDirectory)
      : stateDirectory_(std::move(stateDirectory)),
        markDirectory_(stateDirectory_),
        nameScope_(stateDirectory_.string()) {}

  std::filesystem::path stateDirectory_;
  // Where the disabled marks are: the state folder for open(path).
  std::filesystem::path markDirectory_;
  // For open(): the runtime folders in whose state folders an earlier
  // launchctl may have left marks.
  std::vector<std::filesystem::path> earlierRuntimeDirectories_;
  // What the jobs' names derive from beside the user and the label: the
  // user's configuration folder (where the login entry lies) for open(), the
  // state folder's path for open(path).
  std::string nameScope_;
};

}  // namespace launchctl
