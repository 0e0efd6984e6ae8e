#include "RQFoundation/Utilities/Unzip.h"

#include <string>
#include <vector>

#include "platform/Process.h"
#include "relay/BuildSettings.h"

namespace RQFoundation {
namespace {

// A relative path whose first character is "-" would be read as an option;
// "./" in front keeps it a file name that means the same file.
std::string asOperand(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

std::filesystem::path absolutePath(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::absolute(path, error);
  return error ? path : result;
}

}  // namespace

platform::Error Unzip::Error::failed(const std::filesystem::path& archive, int status,
                                     bool signalled) {
  std::string how = signalled ? "ended by signal " : "exit status ";
  return platform::Error::withDescription(
      domain, static_cast<std::int64_t>(Case::failed),
      "unzip could not extract \u201c" + archive.filename().string() + "\u201d (" + how +
          std::to_string(status) + ")");
}

std::expected<void, platform::Error> Unzip::unzip(const std::filesystem::path& url,
                                                  const std::optional<std::filesystem::path>& to) {
  std::vector<std::string> arguments{"-q"};
  std::filesystem::path directory;
  if (to) {
    arguments.push_back(asOperand(absolutePath(url)));
    arguments.push_back("-d");
    arguments.push_back(asOperand(absolutePath(*to)));
    directory = absolutePath(*to);
  } else {
    arguments.push_back(asOperand(url.filename()));
    directory = absolutePath(url).parent_path();
  }
  platform::Process process;
  process.setExecutableURL(relay::settings::kUnzipPath);
  process.setArguments(std::move(arguments));
  process.setCurrentDirectoryURL(directory);
  auto started = process.run();
  if (!started) return std::unexpected(started.error());
  process.waitUntilExit();
  const bool signalled =
      process.terminationReason() == platform::Process::TerminationReason::uncaughtSignal;
  if (signalled || process.terminationStatus() != 0) {
    return std::unexpected(Error::failed(url, process.terminationStatus(), signalled));
  }
  return {};
}

}  // namespace RQFoundation
