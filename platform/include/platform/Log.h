// The system log: one line per call, written to standard error with the date,
// the time to the millisecond, the process name and [pid:tid].
//
// A line is data and never a format: "%" in it is written as it stands.
// Any thread may log; lines never interleave.
//
// Logging never blocks on standard error: when it is a pipe, socket or
// terminal that cannot take a line now (a reader that stopped reading or
// went away), the line is dropped and counted, and once lines can be written
// again a line saying how many were dropped comes first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

void log(std::string_view line);

// Where lines go instead of standard error. The sink receives the bare line
// (without date or process prefix) and may be called from any thread.
using LogSink = std::function<void(std::string_view line)>;
// Installs a sink (an empty one restores standard error); answers the previous sink.
LogSink setLogSink(LogSink sink);

}  // namespace platform
