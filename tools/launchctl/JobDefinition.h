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

// What a job file is read for. A job to run is refused when a user other
// than this one (or root) could change its file, by owning it or through the
// write permission of its group or others, or the folder it is in. A job to
// stop is not: stopping runs nothing of it, and it must stay possible
// whatever became of the file's permissions.
enum class JobFileUse { run, stop };

// Reads the file and the job in it; the error names the file.
std::expected<SupervisedJob, std::string> readJob(const std::filesystem::path& file,
                                                  JobFileUse use = JobFileUse::run);

}  // namespace launchctl
