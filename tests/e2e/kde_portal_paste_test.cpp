// The built agent on KDE's Wayland compositor, where keys reach native
// Wayland windows only through the desktop's RemoteDesktop portal: a GTK 3
// field receives the clipboard's text from a paste. KDE's portal asks for no
// consent for a keyboard-only session, so nothing needs answering. The
// session (bus, compositor, portal, field, agent, client) runs as an
// unprivileged uid, as a desktop session would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GLibThreadSanitizer.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kSessionUid = 65534;
constexpr const char* kSocketName = "relay-kde";
constexpr const char* kClipboardText = "pasted through the portal 42";

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// KWin and the portal start slowly.
bool waitUntil(const std::function<bool()>& condition) {
  return relay::testing::waitUntil(condition, std::chrono::seconds(60));
}

// A child of the session's user, its output in a file.
class SessionChild {
 public:
  SessionChild(const std::vector<std::string>& command,
               const std::map<std::string, std::string>& env, fs::path output)
      : output_(std::move(output)) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kSessionUid),
              "--regid=" + std::to_string(kSessionUid), "--clear-groups"};
    }
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SessionChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string output() const { return readFile(output_); }
  // The exit status once it has ended by itself.
  std::optional<int> waitForExit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

std::vector<std::string> missingPrograms() {
  std::vector<std::string> missing;
  for (const char* program :
       {"/usr/bin/kwin_wayland", "/usr/libexec/xdg-desktop-portal",
        "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde", "/usr/bin/wl-copy",
        "/usr/bin/wl-paste", "/usr/bin/dbus-daemon", "/usr/bin/setpriv"}) {
    if (::access(program, X_OK) != 0) missing.push_back(program);
  }
#ifdef RELAY_GTK3_PASTE_FIELD
  if (::access(RELAY_GTK3_PASTE_FIELD, X_OK) != 0) missing.push_back(RELAY_GTK3_PASTE_FIELD);
#else
  missing.push_back("the GTK 3 field program (GTK 3's development files)");
#endif
  return missing;
}

TEST(KdeWaylandPortal, APasteTypesTheClipboardIntoAGtk3WaylandField) {
#ifdef RELAY_GTK3_PASTE_FIELD
  if (auto missing = missingPrograms(); !missing.empty()) {
    std::string list;
    for (auto& program : missing) list += " " + program;
    GTEST_SKIP() << "needs (scripts/bootstrap installs them):" << list;
  }
  relay::testing::TemporaryDirectory folder;
  const fs::path root = folder.path();
  const fs::path runtime = root / "runtime";
  for (const char* sub : {"home", "runtime", "config", "data", "cache"}) {
    fs::create_directories(root / sub);
  }
  fs::permissions(runtime, fs::perms::owner_all);
  // A plain copy drops the binary's file capability, which an unprivileged
  // compositor cannot take on here.
  fs::copy_file("/usr/bin/kwin_wayland", root / "kwin_wayland");
  // A sanitizer build of the agent suppresses what it cannot see in GLib, as
  // this program does.
  folder.write("tsan-suppressions", relay::testing::glibThreadSanitizerSuppressions());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    for (auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kSessionUid, kSessionUid), 0);
    }
    ASSERT_EQ(::chown(root.c_str(), kSessionUid, kSessionUid), 0);
  }

  const std::string busAddress = "unix:path=" + (root / "bus").string();
  std::map<std::string, std::string> env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_CURRENT_DESKTOP", "KDE"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"WAYLAND_DISPLAY", kSocketName},
      {"QT_QPA_PLATFORM", "wayland"},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress},
  };

  // The portal and its KDE backend start on demand from the bus, with its environment.
  SessionChild bus(
      {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
      env, root / "bus.log");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "bus"); })) << bus.output();
  SessionChild kwin({(root / "kwin_wayland").string(), "--virtual", "--socket", kSocketName,
                     "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
                    env, root / "kwin.log");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(runtime / kSocketName); })) << kwin.output();

  auto fieldEnv = env;
  fieldEnv["GDK_BACKEND"] = "wayland";
  SessionChild field({RELAY_GTK3_PASTE_FIELD}, fieldEnv, root / "field.log");
  ASSERT_TRUE(waitUntil([&] { return field.output().find("focused") != std::string::npos; }))
      << field.output() << kwin.output();
  SessionChild copy({"/usr/bin/wl-copy", "--foreground", kClipboardText}, env,
                    root / "wl-copy.log");
  // The selection is set once another client can read it.
  ASSERT_TRUE(waitUntil([&] {
    SessionChild paste({"/usr/bin/wl-paste", "--no-newline"}, env, root / "wl-paste.log");
    return paste.waitForExit() == 0 && paste.output() == kClipboardText;
  })) << copy.output();

  const std::uint16_t port = relay::testing::freeLoopbackPort();
  ASSERT_NE(port, 0);
  auto agentEnv = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) agentEnv[name] = value;
  }
  agentEnv["TSAN_OPTIONS"] += ":suppressions=" + (root / "tsan-suppressions").string();
  agentEnv["Port"] = std::to_string(port);
  agentEnv["LogLevel"] = "Debug";
  SessionChild agent({relay::testing::agentExecutable().string()}, agentEnv, root / "agent.log");
  ASSERT_TRUE(waitUntil([&] {
    return agent.output().find("Initialization completed") != std::string::npos;
  })) << agent.output();
  ASSERT_NE(agent.output().find("Desktop: keystrokes go through the RemoteDesktop portal"),
            std::string::npos)
      << agent.output();

  auto client = [&](const std::string& operation) {
    SessionChild run(
        {relay::testing::clientExecutable().string(), "--port", std::to_string(port), operation},
        env, root / ("client-" + operation + ".log"));
    auto status = run.waitForExit();
    return std::pair{status, run.output()};
  };
  // Asking for trust starts the session; KDE grants it without a dialog. On
  // a busy machine the portal may take longer to come up than the request
  // waits, and then the request after the logged outcome is trusted.
  auto [validated, validateOutput] = client("validate-paste");
  if (validated != 0) {
    ASSERT_TRUE(waitUntil([&] {
      auto log = agent.output();
      return log.find("RemoteDesktop portal: the keyboard session started") != std::string::npos ||
             log.find("RemoteDesktop portal: no keyboard session") != std::string::npos;
    })) << agent.output();
    std::tie(validated, validateOutput) = client("validate-paste");
  }
  ASSERT_EQ(validated, 0) << validateOutput << agent.output();
  ASSERT_NE(agent.output().find("RemoteDesktop portal: the keyboard session started"),
            std::string::npos)
      << agent.output();

  auto [pasted, pasteOutput] = client("paste");
  EXPECT_EQ(pasted, 0) << pasteOutput;
  const std::string expected = std::string("text: ") + kClipboardText;
  EXPECT_TRUE(waitUntil([&] { return field.output().find(expected) != std::string::npos; }))
      << "field:\n"
      << field.output() << "\nagent:\n"
      << agent.output();
#else
  GTEST_SKIP() << "needs the GTK 3 field program (GTK 3's development files)";
#endif
}

}  // namespace
