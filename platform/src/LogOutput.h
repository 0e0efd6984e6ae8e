// Standard error for the log, written by the platform's backend.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::detail {

// Writes as much of bytes as standard error takes without waiting (none
// when it is a pipe or socket that is full or whose reader is gone) and
// answers how many bytes went. Never raises SIGPIPE.
std::size_t writeStandardErrorWithoutWaiting(std::string_view bytes);

}  // namespace platform::detail
