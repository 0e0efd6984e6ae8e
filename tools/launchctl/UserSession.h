// Where a loaded job lives in the user's session: a unit of the user's
// systemd user manager when one runs, otherwise launchctl's own supervisor
// plus an autostart entry that loads the job again at the next login.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Supervisor.h"

namespace launchctl {

// The user's systemd user manager, driven through systemctl.
class UserManager {
 public:
  // The manager that answers on $XDG_RUNTIME_DIR/systemd/private, if any.
  static std::optional<UserManager> find();

  // Whether the job's unit is ours and in the unit folder (the job is loaded).
  bool hasUnit(const std::string& label) const;
  // Whether a unit of that name exists that launchctl did not write.
  bool hasForeignUnit(const std::string& label) const;

  // Writes the job's unit and makes the manager read it; when the job runs
  // at load, enables it for the graphical session (or default.target) and
  // starts it. The error is a sentence for the user.
  std::expected<void, std::string> load(const SupervisedJob& job,
                                        const std::filesystem::path& plist) const;
  // Stops and disables the job's unit and removes it.
  std::expected<void, std::string> unload(const std::string& label) const;

 private:
  struct Run {
    int status = -1;
    std::string output;
  };
  Run systemctl(std::vector<std::string> arguments) const;
  std::expected<void, std::string> systemctlOrError(std::vector<std::string> arguments) const;
  // Gives the manager the session's display when it has none, so that a
  // program started now can reach it.
  void shareDisplay() const;
};

// The autostart entry of a job: written by a load without a user manager,
// removed by unload.
std::expected<void, std::string> writeAutostartEntry(const std::string& label,
                                                     const std::filesystem::path& plist);
// Removes the job's entry when launchctl wrote it; true when there was one.
bool removeAutostartEntry(const std::string& label);

// Writes text to file through a temporary file in the same folder, creating
// the folder when it is missing.
std::expected<void, std::string> writeFileAtomically(const std::filesystem::path& file,
                                                     const std::string& text);

}  // namespace launchctl
