// The workspace: running applications by bundle identifier, where an
// installed application lies, and launching an application bundle.
//
// A running application is a process of this user whose executable lies
// inside a bundle (Name.app/Contents/MacOS/), found through /proc; a script
// bundle counts when its interpreter runs the bundle's executable. A process
// keeps the identity it had when a query first saw it for as long as it runs,
// so it is still listed after its bundle has been removed from disk. A query
// looks at new processes and at the listed ones every time, but at the
// others' owner and executable only once a second: an exec into an
// application by a process already seen as something else may take that long
// to show, and so may a new process in the rare case where pids wrapped round
// and ran past their earlier place within that second. Installed
// applications are looked up in the user's and the system's application
// folders ($HOME/Applications, then /Applications, each with one level of
// subfolders), or, when RELAY_APPLICATION_SEARCH_PATH is set, in the folders
// it lists (separated by ":") instead.
//
// Every member may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace platform {

inline constexpr const char* kApplicationSearchPathVariable = "RELAY_APPLICATION_SEARCH_PATH";

class RunningApplication {
 public:
  RunningApplication(int processIdentifier, std::optional<std::string> bundleIdentifier,
                     std::filesystem::path bundleURL, std::filesystem::path executableURL);

  int processIdentifier() const { return processIdentifier_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  const std::filesystem::path& bundleURL() const { return bundleURL_; }
  const std::filesystem::path& executableURL() const { return executableURL_; }

  // Whether the process has ended (or can no longer be seen).
  bool isTerminated() const;
  // Ask the process to end (SIGTERM); answers whether the request was sent.
  bool terminate() const;
  // End it at once (SIGKILL).
  bool forceTerminate() const;

 private:
  int processIdentifier_;
  std::optional<std::string> bundleIdentifier_;
  std::filesystem::path bundleURL_;
  std::filesystem::path executableURL_;
};

class Workspace {
 public:
  static Workspace& shared();

  // In ascending order of process identifier.
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      std::string_view identifier) const;
  // The first application bundle with that identifier in the search folders.
  std::optional<std::filesystem::path> URLForApplicationWithBundleIdentifier(
      std::string_view identifier) const;
  // The folders searched, in order.
  std::vector<std::filesystem::path> applicationSearchPath() const;

  // Starts the bundle's executable without arguments, in a session of its own
  // (it outlives this process), with its standard streams on the null device
  // and "/" as its working folder; this process's environment is inherited.
  // Fails when the location is no bundle with an executable, or the program
  // cannot be started. The child is reaped when it ends.
  std::expected<RunningApplication, Error> launchApplicationAtURL(
      const std::filesystem::path& url) const;

  struct LaunchOptions {
    // The bundle's folders, its Info.plist and its executable are reached
    // without following links, on a path nobody but this user (and the
    // superuser) can change (FileManager::verifySafePath).
    bool refusesLinks = false;
  };
  std::expected<RunningApplication, Error> launchApplicationAtURL(const std::filesystem::path& url,
                                                                  LaunchOptions options) const;
};

}  // namespace platform
