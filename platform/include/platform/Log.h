// The system log: one line per call, written to standard error with the date,
// the time to the millisecond, the process name and [pid:tid].
//
// A line is data and never a format: "%" in it is written as it stands.
// Any thread may log; lines never interleave. Control characters in a line
// (a newline, an escape sequence) and bytes that are not UTF-8 are written
// escaped ("\n", "\x1b", "\x9b"), so that one call is one line however
// hostile the text it quotes.
//
// Logging never blocks on standard error: when it is a pipe, socket or
// terminal that cannot take a line now (a reader that stopped reading or
// went away), the line is dropped and counted, and once lines can be written
// again a line saying how many were dropped comes first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

void log(std::string_view line);

// How much of a peer's text a log line or an answer quotes.
inline constexpr std::size_t kQuotedTextLimit = 256;
// text cut to at most limit bytes (never inside a UTF-8 sequence), with
// "…" and the full size appended when it was cut.
std::string boundedText(std::string_view text, std::size_t limit = kQuotedTextLimit);

// Where lines go instead of standard error. The sink receives the bare line
// (without date or process prefix) and may be called from any thread.
using LogSink = std::function<void(std::string_view line)>;
// Installs a sink (an empty one restores standard error); answers the previous sink.
LogSink setLogSink(LogSink sink);

}  // namespace platform
