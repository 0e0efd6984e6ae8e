#include "SessionFiles.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/FileManager.h"

namespace launchctl {
namespace {


bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// One word of an ExecStart= line, quoted so that the manager hands it over
// unchanged: C escapes inside double quotes, "%%" for the specifier sign and,
// in the argument vector (where the manager expands variables), "$$".
std::string execWord(std::string_view text, bool inArguments) {
  // A lone ";" would end the command line.
  if (text == ";") return "\\;";
  std::string word = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      word += '\\';
      word += c;
    } else if (c == '%') {
      word += "%%";
    } else if (c == '$' && inArguments) {
      word += "$$";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      word += escaped;
    } else {
      word += c;
    }
  }
  return word + "\"";
}

// A path in a setting that takes the rest of its line: specifiers escaped,
// relative paths taken from "/" as the supervisor does.
std::expected<std::string, std::string> settingPath(const std::string& key,
                                                    const std::string& path) {
  if (hasControlCharacter(path)) {
    return std::unexpected("the path in \"" + key + "\" holds a control character");
  }
  std::string absolute = path.front() == '/' ? path : "/" + path;
  std::string escaped;
  for (char c : absolute) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// The executable as the manager wants it: absolute and without "." or ".."
// components or doubled slashes, which it refuses.
std::expected<std::string, std::string> executablePath(const std::string& program) {
  if (program.find('\0') != std::string::npos || hasControlCharacter(program)) {
    return std::unexpected("the program's path holds a control character");
  }
  std::filesystem::path path = program.front() == '/' ? program : "/" + program;
  for (const auto& part : path.relative_path()) {
    if (part == "..") return std::unexpected("the program's path \"" + program + "\" holds \"..\"");
  }
  std::string normal = path.lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The restart rule. The manager counts an end by SIGHUP, SIGINT, SIGTERM or
// SIGPIPE as clean; a launch job counts only exit status 0 as successful, so
// those signals are moved to the failing side.
void restartLines(SupervisedJob::KeepAlive keepAlive, std::string& unit) {
  constexpr const char* kCleanSignals = "SIGHUP SIGINT SIGTERM SIGPIPE";
  switch (keepAlive) {
    case SupervisedJob::KeepAlive::never:
      unit += "Restart=no\n";
      break;
    case SupervisedJob::KeepAlive::always:
      unit += "Restart=always\n";
      break;
    case SupervisedJob::KeepAlive::afterFailure:
      unit += "Restart=on-failure\n";
      unit += std::string("RestartForceExitStatus=") + kCleanSignals + "\n";
      break;
    case SupervisedJob::KeepAlive::afterSuccess:
      unit += "Restart=on-success\n";
      unit += std::string("RestartPreventExitStatus=") + kCleanSignals + "\n";
      break;
  }
}

// One argument of a desktop entry's Exec key: quoted, with the quoting
// rule's escapes, "%%" for the field-code sign, and then the key file's own
// escape of every backslash.
std::string desktopExecArgument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += "\\\\";
      quoted += c == '\\' ? "\\\\" : std::string(1, c);
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// A plain string value of a key file: its backslash escaped.
std::string desktopString(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::expected<std::string, std::string> systemdUnit(const SupervisedJob& job,
                                                    const std::filesystem::path& plist,
                                                    UnitTarget target) {
  auto program = executablePath(job.program);
  if (!program) return std::unexpected(program.error());
  std::string plistText = plist.string();
  std::replace_if(
      plistText.begin(), plistText.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');

  std::string unit;
  unit += std::string(kWrittenByLaunchctl) + "; launchctl unload removes it.\n";
  unit += "# Job: " + plistText + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + job.label + "\n";
  // A launch job is started again however often it ends; the throttle below
  // spaces the starts instead.
  unit += "StartLimitIntervalSec=0\n";
  if (target == UnitTarget::graphicalSession) {
    unit += "PartOf=graphical-session.target\n";
    unit += "After=graphical-session.target\n";
  }

  unit += "\n[Service]\n";
  unit += "Type=exec\n";
  std::string exec = "ExecStart=@" + execWord(*program, false);
  std::vector<std::string> arguments = job.arguments;
  if (arguments.empty()) arguments.push_back(job.program);
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return std::unexpected("an argument in \"ProgramArguments\" holds a NUL character");
    }
    exec += " " + execWord(argument, true);
  }
  unit += exec + "\n";
  restartLines(job.keepAlive, unit);
  unit += "RestartSec=" +
          std::to_string(std::max<long long>(job.throttleInterval.count(), 1)) + "\n";
  // 0 is "kill at once" to the supervisor but "no timeout" to the manager.
  unit += "TimeoutStopSec=" +
          (job.exitTimeOut.count() > 0 ? std::to_string(job.exitTimeOut.count()) : "1ms") + "\n";
  for (const auto& [key, setting, path] :
       {std::tuple{"StandardOutPath", "StandardOutput", &job.standardOutPath},
        std::tuple{"StandardErrorPath", "StandardError", &job.standardErrorPath}}) {
    if (path->empty()) continue;  // the journal
    auto value = settingPath(key, *path);
    if (!value) return std::unexpected(value.error());
    unit += std::string(setting) + "=append:" + *value + "\n";
  }

  unit += "\n[Install]\n";
  unit += target == UnitTarget::graphicalSession ? "WantedBy=graphical-session.target\n"
                                                 : "WantedBy=default.target\n";
  return unit;
}

std::expected<std::string, std::string> autostartEntry(const std::string& label,
                                                       const std::filesystem::path& launchctl,
                                                       const std::filesystem::path& plist) {
  for (const auto& path : {launchctl.string(), plist.string()}) {
    if (hasControlCharacter(path) || path.find('\0') != std::string::npos) {
      return std::unexpected("the path \"" + path + "\" holds a control character");
    }
  }
  std::string entry;
  entry += std::string(kWrittenByLaunchctl) + "; launchctl unload removes it.\n";
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + label + "\n";
  entry += "Comment=Loads the launch job " + label + " at login\n";
  entry += "TryExec=" + desktopString(launchctl.string()) + "\n";
  entry += "Exec=" + desktopExecArgument(launchctl.string()) + " load " +
           desktopExecArgument(plist.string()) + "\n";
  entry += "Terminal=false\n";
  entry += "NoDisplay=true\n";
  return entry;
}

std::filesystem::path userConfigDirectory() {
  return platform::FileManager::defaultManager()
      .urls(platform::SearchPathDirectory::preferences)
      .back();
}

std::filesystem::path unitFile(const std::string& label) {
  return userConfigDirectory() / "systemd/user" / (label + ".service");
}

std::filesystem::path autostartFile(const std::string& label) {
  return userConfigDirectory() / "autostart" / (label + ".desktop");
}

bool isWrittenByLaunchctl(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string first;
  return in && std::getline(in, first) && first.starts_with(kWrittenByLaunchctl);
}

}  // namespace launchctl
