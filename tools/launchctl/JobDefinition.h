// Reading a launch job's property list into the job the supervisor runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/PropertyList.h"
#include "Supervisor.h"

namespace launchctl {

// The job's keys: "Label", "Program", "ProgramArguments", "RunAtLoad",
// "KeepAlive" (a Boolean, or a dictionary with "SuccessfulExit"),
// "ThrottleInterval", "ExitTimeOut", "StandardOutPath", "StandardErrorPath".
// Other keys are ignored. The error is a sentence for the user.
std::expected<SupervisedJob, std::string> jobFromPropertyList(
    const platform::PropertyList& plist);

// Reads the file and the job in it; the error names the file. A file that a
// user other than this one (or root) could change, by owning it or through
// the write permission of its group or others, or the folder it is in,
// is refused.
std::expected<SupervisedJob, std::string> readJob(const std::filesystem::path& file);

}  // namespace launchctl
