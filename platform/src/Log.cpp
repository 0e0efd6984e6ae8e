#include "platform/Log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "LogOutput.h"
#include "platform/ProcessInfo.h"
#include "platform/Thread.h"

namespace platform {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

std::string prefix() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char text[160];
  std::snprintf(text, sizeof text, "%s.%03lld ", stamp, static_cast<long long>(millis));
  return std::string(text) + processName() + "[" + std::to_string(processIdentifier()) + ":" +
         std::to_string(Thread::currentIdentifier()) + "] ";
}

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 if none starts there.
std::size_t wellFormedLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - i < length || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Control characters as C escapes, the C1 ones (UTF-8 C2 80 to C2 9F, which
// terminals may take for a CSI or a line break) as \u escapes, and bytes that
// are not part of well-formed UTF-8 (a lone 0x9b is a CSI to an 8-bit
// terminal) as \x escapes; tabs and all other text as it is.
void appendEscaped(std::string& out, std::string_view line) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) {
      const std::size_t length = wellFormedLength(line, i);
      if (length == 2 && c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) {
        const auto next = static_cast<unsigned char>(line[++i]);
        out += "\\u00";
        out.push_back(digits[next >> 4]);
        out.push_back(digits[next & 0xf]);
      } else if (length > 0) {
        out.append(line.substr(i, length));
        i += length - 1;
      } else {
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
      }
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out.push_back('\t');
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
}

// Standard error, written without ever waiting for its reader. Used under
// the log lock.
class StandardError {
 public:
  void writeLine(std::string_view line) {
    // The end of a line cut short goes first, so that lines stay whole.
    if (!rest_.empty() && !writeSome(rest_)) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      std::string report = prefix() + "[log] " + std::to_string(dropped_) +
                           (dropped_ == 1 ? " line" : " lines") +
                           " could not be written to standard error and were dropped\n";
      const std::size_t size = report.size();
      if (!writeSome(report)) {
        if (report.size() == size) {  // not begun: report it later, with this line
          ++dropped_;
          return;
        }
        rest_ = std::move(report);
        dropped_ = 1;
        return;
      }
      dropped_ = 0;
    }
    std::string text = prefix();
    appendEscaped(text, line);
    text.push_back('\n');
    const std::size_t size = text.size();
    if (writeSome(text)) return;
    if (text.size() == size) {
      ++dropped_;
    } else {
      rest_ = std::move(text);
    }
  }

 private:
  // Writes what standard error takes now of pending and removes it from
  // there; answers whether all of it went.
  static bool writeSome(std::string& pending) {
    pending.erase(0, detail::writeStandardErrorWithoutWaiting(pending));
    return pending.empty();
  }

  std::string rest_;
  std::uint64_t dropped_ = 0;
};

StandardError& standardError() {
  static StandardError* writer = new StandardError;
  return *writer;
}

}  // namespace

void log(std::string_view line) {
  std::lock_guard lock(logMutex());
  if (auto& sink = currentSink()) {
    sink(line);
    return;
  }
  standardError().writeLine(line);
}

std::string boundedText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string result(text.substr(0, cut));
  result += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return result;
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace platform
