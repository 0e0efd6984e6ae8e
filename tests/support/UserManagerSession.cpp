#include "UserManagerSession.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/ProcessInfo.h"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kInside = "RELAY_USER_SESSION_INSIDE";
const char* const kBase = "RELAY_USER_SESSION_BASE";
const char* const kCgroup = "RELAY_USER_SESSION_CGROUP";
const char* const kOuterMounts = "RELAY_USER_SESSION_OUTER_MOUNTS";
const fs::path kLauncher = RELAY_PRIVATE_PID_NAMESPACE_LAUNCHER;
const fs::path kUnshare = "/usr/bin/unshare";
const fs::path kSetpriv = "/usr/bin/setpriv";
const fs::path kSystemd = "/lib/systemd/systemd";
const fs::path kSystemctl = "/usr/bin/systemctl";

// The hierarchies a user manager needs a cgroup in: the unified one, and on
// a hybrid machine also the named "systemd" one of version 1.
std::vector<fs::path> cgroupRoots() {
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) return {"/sys/fs/cgroup"};
  std::vector<fs::path> roots;
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
    if (fs::exists(fs::path(root) / "cgroup.procs")) roots.emplace_back(root);
  }
  return roots;
}

// Inside: a failed step ends the child with the reason on standard error.
[[noreturn]] void fail(const std::string& step) {
  std::fprintf(stderr, "user manager session: %s: %s\n", step.c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(3);
}

// The mount namespace a process is in, as the inode of its /proc entry.
std::string mountNamespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/mnt", &info) != 0) return "";
  return std::to_string(info.st_ino);
}

bool managerAnswers(const fs::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socketPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool answers =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return answers;
}

void enterInside(unsigned uid, const fs::path& base, const std::string& cgroup,
                 const std::map<std::string, std::string>& managerEnvironment) {
  // The launcher's /proc of its own comes with a mount namespace of its own,
  // whose mounts are private; never mount anything in the caller's.
  auto mounts = mountNamespace();
  if (mounts.empty() || mounts == platform::environmentValue(kOuterMounts)) {
    errno = EPERM;
    fail("not in a mount namespace of its own");
  }
  // The manager looks for /run/systemd/system to know it was booted so.
  fs::create_directories("/run/systemd");
  if (::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    fail("mounting a tmpfs over /run/systemd");
  }
  if (::mkdir("/run/systemd/system", 0755) != 0) fail("mkdir /run/systemd/system");

  for (const auto& root : cgroupRoots()) {
    auto folder = root / cgroup / ("user@" + std::to_string(uid) + ".service");
    if (::mkdir(folder.c_str(), 0755) != 0) fail("mkdir " + folder.string());
    if (::chown(folder.c_str(), uid, uid) != 0) fail("chown " + folder.string());
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (::chown(entry.path().c_str(), uid, uid) != 0) fail("chown " + entry.path().string());
    }
    std::ofstream procs(folder / "cgroup.procs");
    procs << "0\n";
    procs.flush();
    if (!procs) fail("moving into " + folder.string());
  }

  std::map<std::string, std::string> environment{
      {"PATH", platform::environmentValue("PATH").value_or("/usr/bin:/bin")},
      {"HOME", (base / "home").string()},
      {"XDG_CONFIG_HOME", (base / "home/.config").string()},
      {"XDG_DATA_HOME", (base / "home/.local/share").string()},
      {"XDG_CACHE_HOME", (base / "home/.cache").string()},
      {"XDG_RUNTIME_DIR", (base / "run").string()},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (auto value = platform::environmentValue(name)) environment[name] = *value;
  }
  for (const auto& [name, value] : managerEnvironment) environment[name] = value;

  // Alive until the namespace ends with this process.
  static auto* manager = new platform::Process;
  manager->setExecutableURL(kSetpriv);
  manager->setArguments({"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                         "--clear-groups", kSystemd.string(), "--user"});
  manager->setEnvironment(environment);
  manager->setStandardOutput(platform::Process::Output::nullDevice);
  manager->setStandardError(platform::Process::Output::nullDevice);
  if (!manager->run()) fail("starting systemd --user");

  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (::setgroups(0, nullptr) != 0) fail("setgroups");
  if (::setresgid(uid, uid, uid) != 0) fail("setresgid");
  if (::setresuid(uid, uid, uid) != 0) fail("setresuid");

  auto socketPath = base / "run/systemd/private";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!managerAnswers(socketPath)) {
    if (!manager->isRunning()) fail("systemd --user ended");
    if (std::chrono::steady_clock::now() >= deadline) fail("systemd --user does not answer");
    std::this_thread::sleep_for(20ms);
  }
  // Until start-up has finished, a start may wait behind it.
  platform::Process startUp;
  startUp.setExecutableURL(kSystemctl);
  startUp.setArguments({"--user", "is-system-running", "--wait"});
  startUp.setStandardOutput(platform::Process::Output::nullDevice);
  if (startUp.run()) startUp.waitUntilExit();
}

// A uid, from 30000 to 49999, of no user or group on this machine (the test
// body runs as it, with it as its group too) that owns nothing in the
// temporary folder where the session writes. Starts at random: two sessions
// at once rarely take the same one.
std::optional<unsigned> unusedUid() {
  constexpr unsigned kFirst = 30000, kCount = 20000;
  std::set<unsigned> owners;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0) owners.insert(info.st_uid);
  }
  const unsigned start = std::random_device()() % kCount;
  for (unsigned step = 0; step < kCount; ++step) {
    const unsigned uid = kFirst + (start + step) % kCount;
    if (!::getpwuid(uid) && !::getgrgid(uid) && !owners.contains(uid)) return uid;
  }
  return std::nullopt;
}

}  // namespace

unsigned userManagerSessionUser() {
  auto inside = platform::environmentValue(kInside);
  return inside ? static_cast<unsigned>(std::stoul(*inside)) : 0;
}

UserManagerSession enterUserManagerSession(
    const std::map<std::string, std::string>& managerEnvironment) {
  UserManagerSession session;
  if (auto inside = platform::environmentValue(kInside)) {
    enterInside(static_cast<unsigned>(std::stoul(*inside)), *platform::environmentValue(kBase),
                *platform::environmentValue(kCgroup), managerEnvironment);
    return session;
  }

  if (::geteuid() != 0) {
    session.skipReason =
        "needs root: a user manager of the test's own needs namespaces, a tmpfs over "
        "/run/systemd and a cgroup (CI runs the suite as root)";
    return session;
  }
  for (const auto& tool : {kLauncher, kUnshare, kSetpriv, kSystemd, kSystemctl}) {
    if (!fs::exists(tool)) {
      session.skipReason = tool.string() + " is missing (packages systemd, util-linux)";
      return session;
    }
  }
  auto roots = cgroupRoots();
  if (roots.empty()) {
    session.skipReason = "no cgroup hierarchy for a user manager under /sys/fs/cgroup";
    return session;
  }

  const auto unused = unusedUid();
  if (!unused) {
    session.skipReason = "no uid from 30000 to 49999 is free of users, groups and files in " +
                         fs::temp_directory_path().string();
    return session;
  }
  const unsigned uid = *unused;

  // The folders, and the cgroup named after them, are unique even among test
  // programs that each run in a PID namespace of their own (where process
  // IDs repeat).
  std::string pattern = (fs::temp_directory_path() / "relay-user-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return session;
  }
  fs::path base = pattern;
  std::string cgroup = "relay-test-" + base.filename().string();
  std::vector<fs::path> made;
  for (const auto& root : roots) {
    if (::mkdir((root / cgroup).c_str(), 0755) != 0) {
      session.skipReason =
          "cannot make a cgroup under " + root.string() + ": " + std::strerror(errno);
      for (const auto& folder : made) ::rmdir(folder.c_str());
      std::error_code ignored;
      fs::remove_all(base, ignored);
      return session;
    }
    made.push_back(root / cgroup);
  }
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* folder : {"home", "run"}) {
    fs::create_directory(base / folder);
    fs::permissions(base / folder, fs::perms::owner_all);
    if (::chown((base / folder).c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << folder;
  }

  // The tests' launcher of private PID namespaces: as root it makes the PID
  // namespace and, for its /proc, a mount namespace with private mounts.
  session.child = rerunCurrentTest({}, {{kInside, std::to_string(uid)},
                                        {kBase, base.string()},
                                        {kCgroup, cgroup},
                                        {kOuterMounts, mountNamespace()}});

  // The namespace's processes are gone once its first process has ended; the
  // kernel may take a moment to empty their cgroups.
  for (const auto& root : roots) {
    for (const auto& folder :
         {root / cgroup / ("user@" + std::to_string(uid) + ".service"), root / cgroup}) {
      std::error_code ignored;
      if (!fs::exists(folder, ignored)) continue;
      std::vector<fs::path> nested;
      for (auto it = fs::recursive_directory_iterator(folder, ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) nested.push_back(it->path());
      }
      std::sort(nested.rbegin(), nested.rend());
      nested.push_back(folder);
      for (const auto& cgroupFolder : nested) {
        for (int attempt = 0; attempt < 100 && ::rmdir(cgroupFolder.c_str()) != 0 && errno == EBUSY;
             ++attempt) {
          std::this_thread::sleep_for(50ms);
        }
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return session;
}

}  // namespace relay::testing
