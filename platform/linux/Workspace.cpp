#include "platform/Workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/Bundle.h"
#include "platform/FileErrors.h"
#include "platform/FileManager.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"

namespace platform {
namespace {

// The bundle around ".../Name.app/Contents/MacOS/<file>", if path lies there.
std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& path) {
  // For /Applications/Foo.app/Contents/MacOS/foo the two parents are MacOS and Contents, and the
  // result is /Applications/Foo.app. The .app ending is not checked here.
  auto macOS = path.parent_path();
  auto contents = macOS.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

// Entries are read relative to one descriptor of /proc, with plain system
// calls: a scan makes a few of these for every process there is.
std::filesystem::path executableOf(int proc, const std::string& pid) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(proc, (pid + "/exe").c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  // A replaced executable is still the program that runs.
  std::string text(buffer, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted))
    text.resize(text.size() - deleted.size());
  return text;
}

std::vector<std::string> argumentsOf(const std::filesystem::path& procEntry) {
  std::ifstream file(procEntry / "cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // The kernel ends each argument with a NUL, so empty arguments in the middle are kept and the
  // last NUL adds no extra entry.
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// The script an interpreter was given: its first argument, when absolute.
// None while the command line is still empty: a process caught in the middle
// of an exec shows its new executable a moment before its arguments.
std::optional<std::filesystem::path> scriptOf(const std::filesystem::path& procEntry) {
  auto arguments = argumentsOf(procEntry);
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() < 2) return std::filesystem::path();
  std::filesystem::path script(arguments[1]);
  if (!script.is_absolute()) return std::filesystem::path();
  return script.lexically_normal();
}

// State (field 3), parent (field 4), the kernel's flags (field 9) and start
// time (field 22, in clock ticks since boot) from /proc/<pid>/stat; the name
// in parentheses may itself hold spaces and ")".
struct ProcessStat {
  char state = '?';
  int parent = 0;
  unsigned long flags = 0;
  unsigned long long startTime = 0;
};

// The flag the kernel sets on its own threads (PF_KTHREAD). Such a thread
// never runs a program: the processes the kernel starts programs in are
// made without it.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

template <typename Number>
bool parseNumber(std::string_view word, Number& number) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
  return error == std::errc() && end == word.data() + word.size();
}

// The fields of a process's stat text. Its name, in parentheses, may hold
// any character, a newline or a ")" too: the fields start after the last ")".
std::optional<ProcessStat> parseStat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  rest = rest.substr(0, rest.find('\n'));
  ProcessStat stat;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto word = rest.substr(0, rest.find(' '));
    if (word.empty()) return std::nullopt;
    if (field == 3) stat.state = word.front();
    if (field == 4 && !parseNumber(word, stat.parent)) return std::nullopt;
    if (field == 9 && !parseNumber(word, stat.flags)) return std::nullopt;
    if (field == 22 && !parseNumber(word, stat.startTime)) return std::nullopt;
    rest.remove_prefix(word.size());
  }
  return stat;
}

std::optional<ProcessStat> statOf(int proc, const std::string& pid) {
  const int file = ::openat(proc, (pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t length = ::read(file, buffer, sizeof buffer);
  ::close(file);
  if (length <= 0) return std::nullopt;
  return parseStat(std::string_view(buffer, static_cast<std::size_t>(length)));
}

// The same, for one process, through a /proc opened for it.
std::optional<ProcessStat> statOf(pid_t pid) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  auto stat = statOf(proc, std::to_string(pid));
  ::close(proc);
  return stat;
}

// The application a process runs: the bundle around its executable, or, for
// a script, the one whose executable its interpreter was given.
struct ApplicationIdentity {
  std::optional<std::string> bundleIdentifier;
  std::filesystem::path bundleURL;
  std::filesystem::path executableURL;
};

// What a process was found to be, remembered by pid. A process keeps the
// identity it had when first seen for as long as it runs: an agent whose
// bundle an uninstall has just removed is still that agent, and still has
// to be found and stopped. The inode number of its /proc entry tells a
// reused pid apart: procfs numbers the entry of every new process afresh.
// It also numbers an entry afresh when it makes it again after dropping it
// from its cache, so a new number is confirmed by the start time before the
// process counts as new.
// The executable tells an exec that kept the pid (one into the same
// interpreter with another script keeps the identity it had). A process
// whose bundle cannot be read when it is seen is not remembered: the next
// scan looks at it again.
struct KnownProcess {
  ino_t inode = 0;
  unsigned long long startTime = 0;
  // Another user's process, or one without an executable (a kernel thread,
  // a zombie): nothing more of it is read until the next recheck.
  bool ignored = false;
  std::filesystem::path executable;
  std::filesystem::path script;
  std::optional<ApplicationIdentity> application;
  // The last scan that found it listed.
  std::uint64_t generation = 0;
  // An ignored kernel thread: never looked at again, rechecks included.
  bool kernelThread = false;
};

std::optional<ApplicationIdentity> identify(const std::filesystem::path& executable,
                                            const std::filesystem::path& script, bool& settled) {
  settled = true;
  if (auto root = enclosingBundle(executable)) {
    if (auto bundle = Bundle::atURL(*root))
      return ApplicationIdentity{bundle->bundleIdentifier(), bundle->bundleURL(), executable};
    settled = false;
  }
  if (script.empty()) return std::nullopt;
  auto root = enclosingBundle(script);
  if (!root) return std::nullopt;
  auto bundle = Bundle::atURL(*root);
  if (!bundle) {
    settled = false;
    return std::nullopt;
  }
  if (bundle->executableURL() != script) return std::nullopt;
  return ApplicationIdentity{bundle->bundleIdentifier(), bundle->bundleURL(), script};
}

// How long a scan trusts what it knows of a process it has seen before: the
// owner and the executable of every process are looked at again once this
// much time has passed since they last were. New processes, ended ones and
// the listed ones are looked at in every scan; this bounds only how late an
// exec into an application, by a process already seen as something else, is
// noticed. It keeps a scan, which the update check makes at every
// connection, to a listing of /proc and a look at the new processes.
constexpr std::chrono::seconds kRecheckInterval{1};

// A child its application forked and that has not run a program of its own
// yet (a subshell of a script, a child between fork and exec) is part of that
// application, not a second instance of it. A second instance that the first
// started itself, by running its own program again, looks the same from
// /proc and is left out too; applications are started by launchers, not by
// themselves.
bool isForkOfItsParent(int proc, const ProcessStat& stat, const KnownProcess& process) {
  if (stat.parent <= 1) return false;
  const std::string parent = std::to_string(stat.parent);
  if (executableOf(proc, parent) != process.executable) return false;
  if (process.script.empty()) return true;
  return scriptOf(std::filesystem::path("/proc") / parent) == process.script;
}

// One entry of the /proc listing: a process (thread group), never a thread.
struct ListedProcess {
  int pid = 0;
  // 0 when the entry is not a directory; 1 where procfs could not make it.
  ino_t inode = 0;
};

// The /proc listing, read through one descriptor kept open, either whole or
// from one pid on. procfs lists processes in ascending pid order, and an
// entry's directory position is its pid plus a fixed offset; the offset is
// learnt from the positions a whole listing reports (each entry's d_off is
// the position of the one after it), never assumed.
class ProcListing {
 public:
  // -1 until opened.
  int descriptor() const { return proc_; }

  bool open() {
    const pid_t self = ::getpid();
    if (proc_ >= 0 && opener_ == self) return true;
    // A child forked after the open shares the descriptor's position with
    // its parent: it lists through descriptors of its own. It leaves the
    // numbers it inherited alone, since it may have closed them and opened
    // files of its own under them; they close when it runs a program.
    loadAverage_ = -1;
    opener_ = self;
    proc_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_ < 0) return false;
    // The newest pid is counted in the pid namespace of the reader, the
    // listing in that of the /proc mount: it bounds the listing only where
    // the two are the same.
    char link[32];
    const ssize_t length = ::readlinkat(proc_, "self", link, sizeof link);
    if (length > 0 &&
        std::string_view(link, static_cast<std::size_t>(length)) == std::to_string(self)) {
      loadAverage_ = ::openat(proc_, "loadavg", O_RDONLY | O_CLOEXEC);
    }
    return true;
  }

  // The pid most recently handed out in this pid namespace (the last field
  // of /proc/loadavg), if it can be read.
  std::optional<int> newestPid() const {
    if (loadAverage_ < 0) return std::nullopt;
    char text[128];
    const ssize_t length = ::pread(loadAverage_, text, sizeof text, 0);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::nullopt;
    std::string_view line(text, static_cast<std::size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    int pid = 0;
    if (!parsePid(line.substr(line.rfind(' ') + 1), pid)) return std::nullopt;
    return pid;
  }

  bool knowsPositions() const { return offset_.has_value(); }

  // Every process; false when the listing failed part way.
  bool listAll(std::vector<ListedProcess>& processes) {
    std::optional<off_t> offset;
    bool consistent = true;
    off_t previousNext = -1;
    const bool read = readFrom(0, kWholeBuffer, [&](std::string_view name, ino_t inode,
                                                    unsigned char type, off_t next) {
      int pid = 0;
      if (!parsePid(name, pid)) return true;
      if (previousNext >= 0) {
        const off_t learnt = previousNext - pid;
        if (offset && *offset != learnt) consistent = false;
        offset = learnt;
      }
      previousNext = next;
      processes.push_back({pid, type == DT_DIR ? inode : 0});
      return true;
    });
    if (read) offset_ = consistent ? offset : std::nullopt;
    return read;
  }

  // The processes whose pid lies between `first` and `last`; false when the
  // listing failed or did not look as a whole listing does, and whole
  // listings are then needed again.
  bool listRange(int first, int last, std::vector<ListedProcess>& processes) {
    return listFrom(first, processes, [&](int pid) { return pid <= last; }, kRangeBuffer);
  }

  // The process with that pid, as a whole listing would show it.
  std::optional<ListedProcess> find(int pid) {
    std::vector<ListedProcess> found;
    bool first = true;
    if (!listFrom(pid, found, [&](int) { return std::exchange(first, false); }, kOneEntryBuffer) ||
        found.empty() || found.front().pid != pid) {
      return std::nullopt;
    }
    return found.front();
  }

 private:
  static bool parsePid(std::string_view name, int& pid) { return parseNumber(name, pid) && pid > 0; }

  // Bytes of entries a read asks for. The kernel makes every entry that
  // fits, wanted or not, so a read of a range starts small and asks for
  // twice as much each time after: a pid's entry takes 24 to 32 bytes.
  static constexpr std::size_t kWholeBuffer = 32768;
  static constexpr std::size_t kRangeBuffer = 256;
  static constexpr std::size_t kOneEntryBuffer = 64;

  // Appends the processes from pid `first` on for as long as `wanted` says
  // so of their pids.
  template <typename Wanted>
  bool listFrom(int first, std::vector<ListedProcess>& processes, Wanted&& wanted,
                std::size_t bufferSize) {
    if (!offset_) return false;
    bool sound = true;
    int previous = first - 1;
    const bool read = readFrom(first + *offset_, bufferSize,
                               [&](std::string_view name, ino_t inode, unsigned char type,
                                   off_t next) {
      int pid = 0;
      if (!parsePid(name, pid) || pid <= previous || next <= pid + *offset_) {
        sound = false;
        return false;
      }
      previous = pid;
      if (!wanted(pid)) return false;
      processes.push_back({pid, type == DT_DIR ? inode : 0});
      return true;
    });
    if (!read || !sound) {
      offset_.reset();
      return false;
    }
    return true;
  }

  // Calls `entry` (name, inode, type, position of the next entry) for each
  // entry from `position` on, until it answers false or the listing ends.
  template <typename Entry>
  bool readFrom(off_t position, std::size_t bufferSize, Entry&& entry) {
    if (::lseek(proc_, position, SEEK_SET) != position) return false;
    for (;;) {
      const ssize_t length = ::getdents64(proc_, buffer_.data(), bufferSize);
      if (length < 0) return false;
      if (length == 0) return true;
      bufferSize = std::min(bufferSize * 2, kWholeBuffer);
      const char* bytes = reinterpret_cast<const char*>(buffer_.data());
      for (ssize_t at = 0; at < length;) {
        const auto* record = reinterpret_cast<const dirent64*>(bytes + at);
        if (!entry(std::string_view(record->d_name), record->d_ino, record->d_type,
                   static_cast<off_t>(record->d_off))) {
          return true;
        }
        at += record->d_reclen;
      }
    }
  }

  int proc_ = -1;
  int loadAverage_ = -1;
  pid_t opener_ = 0;
  std::optional<off_t> offset_;
  std::array<std::uint64_t, kWholeBuffer / sizeof(std::uint64_t)> buffer_{};
};

// How many pids below the newest one a scan lists again at the next scan. A
// process has its pid a moment before it shows in /proc, and others may be
// handed pids meanwhile: it is still listed when fewer than this many came
// after it.
constexpr int kRelistedPids = 256;
// Where pids start again after reaching the system's maximum (300 in the
// first namespace, 1 in others): a scan that finds the newest pid this low
// lists everything, since the process that is still coming may have one of
// the last pids before the wrap.
constexpr int kLowestPidAfterWrap = 300;

class ProcessIdentities {
 public:
  static ProcessIdentities& shared() {
    // Never destroyed: threads may still ask while the program ends.
    static auto* identities = new ProcessIdentities;
    return *identities;
  }

  // Drops what is known of a process, so that the next scan looks at it
  // again: a launched process, which a scan on another thread may have seen
  // before it ran its program.
  void forget(int pid) {
    std::lock_guard lock(mutex_);
    forgetLocked(pid);
  }

  // This user's live processes that run an application with that bundle
  // identifier; forgets the processes that have gone.
  //
  // A scan lists every process when the recheck is due. In between it lists
  // only the pids handed out since the last scan (with a margin): pids are
  // handed out in ascending order, so a process that was not there at the
  // last scan is among them. The listed processes, and those a scan could
  // not settle, are looked up by pid beside that. Whatever would break the
  // ascending order (pids wrapping round, the namespace's last pid set
  // back) makes the newest pid smaller than before or low, and the scan
  // lists everything. Only a process whose pid came after a wrap or a set
  // back that was followed, within one recheck interval, by pids running
  // past where they were goes unseen until the recheck, at most a second.
  std::vector<RunningApplication> scan(std::string_view identifier) {
    std::vector<RunningApplication> result;
    const uid_t user = ::getuid();
    std::lock_guard lock(mutex_);
    if (!listing_.open()) return result;
    const int proc = listing_.descriptor();
    const auto now = std::chrono::steady_clock::now();
    const bool recheck = now - lastRecheck_ >= kRecheckInterval;
    const std::optional<int> newest = listing_.newestPid();

    std::vector<ListedProcess> entries;
    entries.reserve(recheck ? known_.size() + 16 : 16);
    bool whole = recheck || !newest || !lastNewest_ || *newest < *lastNewest_ ||
                 *lastNewest_ <= kRelistedPids + kLowestPidAfterWrap;
    if (!whole) {
      const int first = *lastNewest_ - kRelistedPids + 1;
      // Pids above the newest are older processes where pids wrapped round
      // lately; a process that gets one of them after this scan began is in
      // the next scan's range.
      whole = !listing_.listRange(first, *newest, entries);
      if (!whole) {
        // Those outside the listed range that this scan must look at too.
        const auto outside = [&](int pid) { return pid < first || pid > *newest; };
        std::vector<int> others;
        for (const auto& [pid, process] : known_) {
          if (outside(pid) && process.application &&
              process.application->bundleIdentifier == identifier) {
            others.push_back(pid);
          }
        }
        for (int pid : unsettled_) {
          if (outside(pid)) others.push_back(pid);
        }
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
        for (int pid : others) {
          if (auto found = listing_.find(pid)) {
            entries.push_back(*found);
          } else if (listing_.knowsPositions()) {
            known_.erase(pid);
          } else {
            whole = true;
            break;
          }
        }
      }
    }
    bool cutShort = false;
    if (whole) {
      entries.clear();
      cutShort = !listing_.listAll(entries);
    }
    unsettled_.clear();
    ++generation_;

    for (const ListedProcess& entry : entries) {
      const int pid = entry.pid;
      const ino_t inode = entry.inode;
      auto known = known_.find(pid);
      bool sameProcess = inode > 1 && known != known_.end() && known->second.inode == inode;
      const std::string pidText = std::to_string(pid);
      if (!sameProcess && inode > 1 && known != known_.end() && !known->second.ignored) {
        auto stat = statOf(proc, pidText);
        if (stat && stat->startTime == known->second.startTime) {
          known->second.inode = inode;
          sameProcess = true;
        }
      }
      const bool listed = sameProcess && known->second.application &&
                          known->second.application->bundleIdentifier == identifier;
      if (sameProcess && (!recheck || known->second.kernelThread) && !listed) {
        known->second.generation = generation_;
        continue;
      }
      auto ignore = [&] {
        if (inode <= 1) return forgetLocked(pid);
        KnownProcess ignored;
        ignored.inode = inode;
        ignored.ignored = true;
        ignored.generation = generation_;
        // Told once, when first ignored: most of a system's processes are
        // the kernel's threads, and a recheck need not look at them.
        if (sameProcess && known->second.ignored) {
          ignored.kernelThread = known->second.kernelThread;
        } else {
          auto stat = statOf(proc, pidText);
          ignored.kernelThread = stat && (stat->flags & kKernelThreadFlag) != 0;
        }
        known_.insert_or_assign(pid, std::move(ignored));
      };
      if (!sameProcess || recheck) {
        struct stat info {};
        if (::fstatat(proc, pidText.c_str(), &info, 0) != 0) {
          forgetLocked(pid);
          continue;
        }
        if (info.st_uid != user) {
          ignore();
          continue;
        }
      }
      auto executable = executableOf(proc, pidText);
      if (executable.empty()) {
        ignore();
        continue;
      }

      // A process seen before with the same executable keeps the script it
      // was given: its command line is read again only when the executable
      // changed (an exec, or a reused pid).
      const bool sameProgram =
          sameProcess && !known->second.ignored && known->second.executable == executable;
      KnownProcess unnumbered;
      bool remembered = true;
      if (!sameProgram) {
        auto scriptRead = enclosingBundle(executable)
                              ? std::optional<std::filesystem::path>(std::filesystem::path())
                              : scriptOf(std::filesystem::path("/proc") / pidText);
        // Not remembered until its arguments are there: the next scan looks again.
        if (!scriptRead) {
          forgetLocked(pid);
          continue;
        }
        const std::filesystem::path& script = *scriptRead;
        auto stat = statOf(proc, pidText);
        if (!stat) {
          forgetLocked(pid);
          continue;
        }
        bool settled = true;
        KnownProcess process{inode, stat->startTime, false, executable, script,
                             identify(executable, script, settled)};
        if (!settled) {
          forgetLocked(pid);
          continue;
        }
        // Without an inode number nothing tells this process apart at the next
        // scan: it is answered for now and not remembered.
        if (inode <= 1) {
          unnumbered = std::move(process);
          remembered = false;
          forgetLocked(pid);
        } else {
          known = known_.insert_or_assign(pid, std::move(process)).first;
        }
      }
      if (remembered) known->second.generation = generation_;
      const KnownProcess& process = remembered ? known->second : unnumbered;
      const auto& application = process.application;
      if (!application || application->bundleIdentifier != identifier) continue;
      // A zombie has ended although it still has an entry.
      auto stat = statOf(proc, pidText);
      if (!stat || stat->state == 'Z' || isForkOfItsParent(proc, *stat, process)) continue;
      result.emplace_back(pid, application->bundleIdentifier, application->bundleURL,
                          application->executableURL);
    }
    if (whole && !cutShort) {
      // A whole listing shows every process there is: the others have gone.
      std::erase_if(known_, [&](const auto& item) { return item.second.generation != generation_; });
      if (recheck) lastRecheck_ = now;
    }
    // A listing cut short says nothing about the processes it did not reach,
    // and the next scan lists everything again.
    lastNewest_ = cutShort ? std::nullopt : newest;
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
      return a.processIdentifier() < b.processIdentifier();
    });
    return result;
  }

 private:
  // forget, with mutex_ held.
  void forgetLocked(int pid) {
    known_.erase(pid);
    unsettled_.push_back(pid);
  }

  std::mutex mutex_;
  ProcListing listing_;
  std::unordered_map<int, KnownProcess> known_;
  // Looked at by the last scan but not remembered.
  std::vector<int> unsettled_;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point lastRecheck_{};
  // The newest pid when the last scan began.
  std::optional<int> lastNewest_;
};

// The launch returns once the program has begun its exec, and its arguments
// are in place only a moment later: until then a script cannot be told
// apart from its interpreter run for another script. Waits (briefly: the
// exec is under way) until they are, or until the program has ended, so
// that the running applications list what was launched as soon as its
// launch returns.
void awaitArguments(pid_t pid) {
  constexpr auto kLongest = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  const std::filesystem::path entry = std::filesystem::path("/proc") / std::to_string(pid);
  for (;;) {
    const int fd = ::open((entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char first = 0;
    const ssize_t length = ::read(fd, &first, 1);
    ::close(fd);
    if (length != 0) return;
    // A program that has already ended has no arguments to wait for.
    const auto stat = statOf(pid);
    // A /proc of another pid namespace shows another process under the pid.
    if (!stat || stat->state == 'Z' || stat->parent != ::getpid() ||
        std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

Error launchError(const std::filesystem::path& url, std::string reason) {
  Error error = fileError(ENOENT, FileAccess::reading, url.string());
  error.userInfo()[NSLocalizedDescriptionKey] =
      "The application \"" + url.filename().string() + "\" cannot be opened: " + reason;
  return error;
}

}  // namespace

RunningApplication::RunningApplication(int processIdentifier,
                                       std::optional<std::string> bundleIdentifier,
                                       std::filesystem::path bundleURL,
                                       std::filesystem::path executableURL)
    : processIdentifier_(processIdentifier),
      bundleIdentifier_(std::move(bundleIdentifier)),
      bundleURL_(std::move(bundleURL)),
      executableURL_(std::move(executableURL)) {}

bool RunningApplication::isTerminated() const {
  if (processIdentifier_ <= 0) return true;
  if (::kill(processIdentifier_, 0) != 0 && errno == ESRCH) return true;
  // A zombie has ended although it still has an entry.
  const auto stat = statOf(processIdentifier_);
  return !stat || stat->state == 'Z';
}

// True means that the signal was sent, not that the application has ended; isTerminated tells
// that. The pid test keeps 0 and negative values from reaching whole process groups.
bool RunningApplication::terminate() const {
  return processIdentifier_ > 0 && ::kill(processIdentifier_, SIGTERM) == 0;
}

bool RunningApplication::forceTerminate() const {
  return processIdentifier_ > 0 && ::kill(processIdentifier_, SIGKILL) == 0;
}

Workspace& Workspace::shared() {
  static Workspace workspace;
  return workspace;
}

std::vector<RunningApplication> Workspace::runningApplicationsWithBundleIdentifier(
    std::string_view identifier) const {
  return ProcessIdentities::shared().scan(identifier);
}

std::vector<std::filesystem::path> Workspace::applicationSearchPath() const {
  std::vector<std::filesystem::path> folders;
  // When the variable is set it replaces the default folders instead of adding to them. Empty
  // pieces are dropped, so "/a::/b" gives /a and /b.
  if (auto variable = environmentValue(kApplicationSearchPathVariable)) {
    std::string_view text = *variable;
    while (!text.empty()) {
      auto colon = text.find(':');
      auto piece = text.substr(0, colon);
      if (!piece.empty()) folders.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      text.remove_prefix(colon + 1);
    }
    return folders;
  }
  folders.push_back(FileManager::defaultManager().homeDirectory() / "Applications");
  folders.emplace_back("/Applications");
  return folders;
}

std::optional<std::filesystem::path> Workspace::URLForApplicationWithBundleIdentifier(
    std::string_view identifier) const {
  auto matches = [&](const std::filesystem::path& candidate) {
    if (candidate.extension() != ".app") return false;
    auto bundle = Bundle::atURL(candidate);
    return bundle && bundle->bundleIdentifier() == identifier;
  };
  // In name order; none for a folder that cannot be read (most search
  // folders do not exist), without making an error of it.
  auto entries = [](const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> listed;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      listed.push_back(it->path());
    }
    if (error) listed.clear();
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  for (const auto& folder : applicationSearchPath()) {
    auto top = entries(folder);
    for (const auto& entry : top) {
      if (matches(entry)) return entry;
    }
    for (const auto& entry : top) {
      std::error_code error;
      if (entry.extension() == ".app" || !std::filesystem::is_directory(entry, error)) continue;
      for (const auto& nested : entries(entry)) {
        if (matches(nested)) return nested;
      }
    }
  }
  return std::nullopt;
}

std::expected<RunningApplication, Error> Workspace::launchApplicationAtURL(
    const std::filesystem::path& url) const {
  return launchApplicationAtURL(url, LaunchOptions{});
}

std::expected<RunningApplication, Error> Workspace::launchApplicationAtURL(
    const std::filesystem::path& url, LaunchOptions options) const {
  const auto& fileManager = FileManager::defaultManager();
  if (options.refusesLinks) {
    for (const auto& item : {url, url / "Contents" / "Info.plist"}) {
      if (auto safe = fileManager.verifySafePath(item); !safe) return std::unexpected(safe.error());
    }
  }
  auto bundle = Bundle::atURL(url);
  if (!bundle) return std::unexpected(launchError(url, "it is not an application bundle"));
  auto executable = bundle->executableURL();
  if (!executable) return std::unexpected(launchError(url, "its executable is missing"));
  if (options.refusesLinks) {
    auto safe = fileManager.verifySafePath(*executable);
    if (!safe) return std::unexpected(safe.error());
    auto attributes = fileManager.attributesOfItem(*executable);
    if (!attributes || attributes->type != FileType::regular) {
      return std::unexpected(launchError(url, "its executable is not a file"));
    }
  }

  auto process = std::make_unique<Process>();
  process->setExecutableURL(*executable);
  process->setArguments({});
  process->setCurrentDirectoryURL("/");
  process->setStandardOutput(Process::Output::nullDevice);
  process->setStandardError(Process::Output::nullDevice);
  process->setStartsNewSession(true);
  if (auto started = process->run(); !started) return std::unexpected(started.error());
  awaitArguments(process->processIdentifier());
  ProcessIdentities::shared().forget(process->processIdentifier());
  RunningApplication application(process->processIdentifier(), bundle->bundleIdentifier(),
                                 bundle->bundleURL(), *executable);
  // The launched program lives on its own; a thread only reaps it.
  std::thread([process = std::move(process)]() mutable {
    process->waitUntilExit();
    process.reset();
  }).detach();
  return application;
}

}  // namespace platform
