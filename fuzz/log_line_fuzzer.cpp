// Any bytes as a log format and the peer's texts it quotes (format, then
// up to three texts, split at NUL bytes; the last text also gives a number),
// written as an Error line to standard error: each text is quoted cut to
// 256 bytes, never inside a UTF-8 sequence it holds; the line is one line
// of valid UTF-8 without control characters (tabs aside), no longer than
// its escapes can make it, and text that needs no escape is written as it
// stands.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include "KWXPC/KWXPCLog.h"
#include "platform/Log.h"

namespace {

constexpr std::string_view kSender = "LogFuzz";
// The longest text one placeholder renders: a cut text with its note, or
// what snprintf leaves in its buffer.
constexpr std::size_t kLongestRendering = platform::kQuotedTextLimit + 64;

int gStandardError = -1;  // the real one, while the line goes to the file
int gLineFile = -1;

[[noreturn]] void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "log_line_fuzzer: %s: %s\n", why, std::string(text).c_str());
  std::abort();
}

bool isUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Valid UTF-8 without C0 controls (tabs aside), DEL or C1 controls.
bool isCleanText(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return false;
  }
  return isUtf8(text);
}

// What one call of the log writes to standard error.
std::string loggedBytes(std::span<const KWXPCLogArgument> arguments, std::string_view format) {
  if (::dup2(gLineFile, STDERR_FILENO) < 0) std::abort();
  KWXPCLog(KWXPCLogSender::named(std::string(kSender)), KWXPCLogLevelError, format, arguments);
  if (::dup2(gStandardError, STDERR_FILENO) < 0) std::abort();
  const off_t size = ::lseek(gLineFile, 0, SEEK_CUR);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (::pread(gLineFile, bytes.data(), bytes.size(), 0) != size) std::abort();
  if (::ftruncate(gLineFile, 0) != 0 || ::lseek(gLineFile, 0, SEEK_SET) != 0) std::abort();
  return bytes;
}

void checkQuoted(std::string_view text, const KWXPCLogArgument& argument) {
  const std::string quoted = argument.text();
  if (text.size() <= platform::kQuotedTextLimit) {
    if (quoted != text) fail("a short text changed", quoted);
    return;
  }
  const std::string note = "\u2026 (" + std::to_string(text.size()) + " bytes)";
  if (quoted.size() < note.size() || !quoted.ends_with(note)) fail("no note of the cut", quoted);
  const std::string_view kept = std::string_view(quoted).substr(0, quoted.size() - note.size());
  if (kept.size() > platform::kQuotedTextLimit || !text.starts_with(kept))
    fail("not a cut of the text", quoted);
  // A cut inside a sequence drops it whole: at most three of its bytes.
  if (isUtf8(text) && (!isUtf8(kept) || kept.size() + 3 < platform::kQuotedTextLimit))
    fail("a cut not at a sequence's start", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Reports of the sanitizers still reach the real standard error while a
  // line goes to the file.
  gStandardError = ::dup(STDERR_FILENO);
  gLineFile = ::memfd_create("log-line", MFD_CLOEXEC);
  if (gStandardError < 0 || gLineFile < 0) std::abort();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(gStandardError)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (pieces.size() < 3) {
    const std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) break;
    pieces.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(input.substr(start));
  const std::string_view format = pieces.front();
  const std::vector<std::string_view> texts(pieces.begin() + 1, pieces.end());

  std::int64_t number = 0;
  if (!texts.empty())
    std::memcpy(&number, texts.back().data(), std::min(sizeof number, texts.back().size()));
  std::vector<KWXPCLogArgument> arguments(texts.begin(), texts.end());
  arguments.emplace_back(number);
  arguments.emplace_back(std::bit_cast<double>(number));
  for (std::size_t i = 0; i < texts.size(); ++i) checkQuoted(texts[i], arguments[i]);

  const std::string formatted = KWXPCFormat(format, arguments);
  // Every placeholder takes at least two bytes of the format.
  if (formatted.size() > format.size() + format.size() / 2 * kLongestRendering)
    fail("formatting grew past its placeholders", formatted.substr(0, 512));

  const std::string bytes = loggedBytes(arguments, format);
  if (bytes.empty() || bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1)
    fail("not one line", bytes);
  const std::string_view line = std::string_view(bytes).substr(0, bytes.size() - 1);
  if (!isCleanText(line)) fail("a raw control or a byte that is not UTF-8", line);
  const std::string message = "[**Error**] " + std::string(kSender) + ": " + formatted;
  const std::size_t at = line.find("[**Error**] ");
  if (at == std::string_view::npos) fail("no label", line);
  const std::string_view written = line.substr(at);
  // An escape writes one byte as at most four ("\xNN").
  if (written.size() > 4 * message.size()) fail("escapes grew the line", line);
  if (isCleanText(message) && written != message) fail("clean text changed", line);
  return 0;
}
