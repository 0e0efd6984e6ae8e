// Facts about the running process.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The file name of the running executable ("Pindrake Agent").
const std::string& processName();
// The absolute path of the running executable.
const std::string& executablePath();
int processIdentifier();
// The real user ID of the process.
unsigned realUserIdentifier();
// An environment variable, or none when it is not set.
std::optional<std::string> environmentValue(const char* name);

// True inside the project's own test programs: their main marks the process.
bool isRunningUnitTests();
void markRunningUnitTests();

}  // namespace platform
