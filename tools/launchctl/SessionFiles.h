// The files by which a loaded job comes back at the next login: a systemd
// user unit when the user has a user manager, an XDG autostart entry that
// loads the job again otherwise. Both carry a first line that marks them as
// launchctl's own, so that unload never removes a file someone else wrote.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "Supervisor.h"

namespace launchctl {

// The first line of every file launchctl writes for a job.
inline constexpr std::string_view kWrittenByLaunchctl = "# Written by launchctl load";

// Which target pulls the unit in at login.
enum class UnitTarget {
  graphicalSession,  // graphical-session.target, and stopped with the session
  defaultTarget,     // default.target
};

// The unit "<label>.service" for the job read from plist. The program must be
// an absolute path (a bare name is looked up in PATH before this is called).
// The error is a sentence for the user.
std::expected<std::string, std::string> systemdUnit(const SupervisedJob& job,
                                                    const std::filesystem::path& plist,
                                                    UnitTarget target);

// The autostart entry "<label>.desktop" that runs "launchctl load plist" at
// session start; launchctl is the absolute path of this tool.
std::expected<std::string, std::string> autostartEntry(const std::string& label,
                                                       const std::filesystem::path& launchctl,
                                                       const std::filesystem::path& plist);

// ${XDG_CONFIG_HOME:-$HOME/.config}, as the user manager and the desktop
// sessions read it (an unset, empty or relative value falls back).
std::filesystem::path userConfigDirectory();
std::filesystem::path unitFile(const std::string& label);
std::filesystem::path autostartFile(const std::string& label);

// Whether the file exists and begins with kWrittenByLaunchctl.
bool isWrittenByLaunchctl(const std::filesystem::path& file);

}  // namespace launchctl
