#include "Supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/OwnedDescriptor.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"

namespace launchctl {

using platform::Error;
using platform::log;
namespace {

using Clock = std::chrono::steady_clock;

Error posixError(int errnum, const std::string& what) {
  return Error::posix(errnum, what + ": " + std::strerror(errnum));
}

int openFile(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The state folder "launchctl" of a runtime folder that an earlier launchctl
// kept its disabled marks in, opened when both are folders of this user's
// that nobody else may change (a mark anywhere else is nobody's word); none
// (-1) otherwise.
platform::OwnedDescriptor openEarlierMarkFolder(const std::filesystem::path& runtime) {
  auto openPrivate = [](int at, const char* name) {
    platform::OwnedDescriptor fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
                          (info.st_mode & 077) != 0)) {
      return platform::OwnedDescriptor();
    }
    return fd;
  };
  const auto folder = openPrivate(AT_FDCWD, runtime.c_str());
  if (folder.get() < 0) return platform::OwnedDescriptor();
  return openPrivate(folder.get(), "launchctl");
}

// The process holding a write lock on the file, or none when it is free.
// 0: locked by a process that this one cannot name (the kernel answers 0 for
// a holder in a PID namespace this one cannot see, -1 for a lock of an open
// file description).
std::optional<int> lockHolder(int fd) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK) return std::nullopt;
  return std::max(static_cast<int>(query.l_pid), 0);
}

bool takeLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// The job's name in the abstract socket namespace: held by its supervisor
// for as long as it lives, and not a file, so that nothing deleted in the
// state folder (or the folder itself) can free it. It is derived from the
// user, the scope (see JobSupervisor::nameScope_) and the label; 64 bits of
// FNV-1a keep it short.
sockaddr_un jobAddress(const std::string& scope, const std::string& label, socklen_t* length) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : scope + '\0' + label) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  char name[64];
  int size = std::snprintf(name, sizeof name, "relay-launchctl/%u/%016llx",
                           static_cast<unsigned>(::getuid()),
                           static_cast<unsigned long long>(hash));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name, static_cast<size_t>(size));
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

struct NameHolder {
  enum class Kind { none, ours, someoneElse } kind = Kind::none;
  int pid = 0;
  unsigned uid = 0;
};

// Who holds the job's name: a supervisor of this user (with its process ID),
// someone else (a squatter, which the lock file then overrules), or no one.
NameHolder nameHolder(const std::string& scope, const std::string& label) {
  socklen_t length = 0;
  sockaddr_un address = jobAddress(scope, label, &length);
  // A name bound but not yet listening is a supervisor starting; give it a
  // moment before counting the name as someone else's.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    int saved = errno;
    if (result == 0) {
      ucred credentials{};
      socklen_t size = sizeof credentials;
      bool known =
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0;
      ::close(fd);
      if (!known) return {NameHolder::Kind::someoneElse};
      if (credentials.uid != ::getuid()) {
        return {NameHolder::Kind::someoneElse, credentials.pid, credentials.uid};
      }
      return {NameHolder::Kind::ours, credentials.pid, credentials.uid};
    }
    ::close(fd);
    if (saved == ECONNREFUSED) {
      // Refused: nobody holds the name, or its holder has not listened yet.
      int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return {};
      bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
      ::close(probe);
      if (free) return {};
    } else if (saved != EAGAIN) {
      return {};
    }
    // Bound but not listening, or its queue is full: a supervisor busy starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {NameHolder::Kind::someoneElse};
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Closes every descriptor from 3 up except keep.
void closeDescriptorsExcept(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(std::max(keep + 1, 3)), ~0U, 0);
}

void redirect(int target, const std::filesystem::path& path, int flags) {
  int fd = openFile(path, flags, 0600);
  if (fd < 0) fd = openFile("/dev/null", O_RDWR);
  if (fd >= 0 && fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// The supervisor proper: runs in the detached grandchild of the loading
// process and never returns.
class Supervisor {
 public:
  // Restarting more often than once a second would only spin.
  explicit Supervisor(const SupervisedJob& job) : job_(job) {
    job_.throttleInterval = std::max(job_.throttleInterval, std::chrono::seconds(1));
  }

  // Starts the program when the job runs at load.
  void startIfWanted() {
    wantRunning_ = job_.runAtLoad || job_.keepAlive == SupervisedJob::KeepAlive::always;
    nextStart_ = Clock::now();
    if (wantRunning_) start();
  }

  [[noreturn]] void run() {
    for (;;) {
      auto now = Clock::now();
      if (child_ < 0 && wantRunning_ && now >= nextStart_) {
        start();
        continue;
      }
      siginfo_t info{};
      int signal;
      if (child_ < 0 && wantRunning_) {
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextStart_ - now);
        struct timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        signal = ::sigtimedwait(&signals(), &info, &timeout);
      } else {
        signal = ::sigwaitinfo(&signals(), &info);
      }
      if (signal < 0) continue;  // the throttle passed, or an interruption
      if (signal == SIGCHLD) {
        reap();
      } else if (signal == SIGIO) {
        answerQueries();
      } else {
        stop();
      }
    }
  }

  // The socket that holds the job's name; a query connects, reads our
  // credentials and goes.
  void holdName(int fd) { nameFd_ = fd; }

  static const sigset_t& signals() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGIO}) sigaddset(&s, sig);
      return s;
    }();
    return set;
  }

 private:
  void start() {
    lastStart_ = Clock::now();
    nextStart_ = lastStart_ + job_.throttleInterval;

    // The program starts with default signal handling, an empty mask and its
    // own process group, so that stopping it reaches its helpers too.
    platform::SpawnRequest request;
    request.executable = job_.program;
    request.searchesPath = true;
    request.arguments = job_.arguments;
    using Stream = platform::SpawnRequest::Stream;
    auto output = [](const std::string& path) {
      // Without a path the program writes into the supervisor's log, its
      // standard error.
      return path.empty() ? Stream::copyOf(2) : Stream::appendTo(path);
    };
    request.standardOutput = output(job_.standardOutPath);
    request.standardError = output(job_.standardErrorPath);
    request.newProcessGroup = true;
    request.resetsAllSignals = true;
    auto spawned = platform::spawnProcess(request);
    const int result = spawned ? 0 : spawned.error();
    const pid_t pid = spawned ? *spawned : -1;

    if (result != 0) {
      log(job_.label + ": could not start " + job_.program + ": " + std::strerror(result));
      child_ = -1;
      wantRunning_ = job_.keepAlive == SupervisedJob::KeepAlive::always ||
                     job_.keepAlive == SupervisedJob::KeepAlive::afterFailure;
      return;
    }
    child_ = pid;
    log(job_.label + ": started " + job_.program + " (pid " + std::to_string(pid) + ")");
  }

  void answerQueries() {
    if (nameFd_ < 0) return;
    for (int fd; (fd = ::accept4(nameFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  }

  void reap() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      if (pid != child_) continue;
      child_ = -1;
      bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      switch (job_.keepAlive) {
        case SupervisedJob::KeepAlive::never:
          wantRunning_ = false;
          break;
        case SupervisedJob::KeepAlive::always:
          wantRunning_ = true;
          break;
        case SupervisedJob::KeepAlive::afterFailure:
          wantRunning_ = !succeeded;
          break;
        case SupervisedJob::KeepAlive::afterSuccess:
          wantRunning_ = succeeded;
          break;
      }
      std::string line = job_.label + ": pid " + std::to_string(pid) + " " + describeStatus(status);
      if (wantRunning_) {
        auto wait = std::chrono::ceil<std::chrono::seconds>(
            std::max(nextStart_ - Clock::now(), Clock::duration::zero()));
        line += "; starting it again in " + std::to_string(wait.count()) + " s";
      } else {
        line += "; not restarting";
      }
      log(line);
    }
  }

  [[noreturn]] void stop() {
    if (child_ > 0) {
      pid_t child = child_;
      if (::kill(-child, SIGTERM) != 0) ::kill(child, SIGTERM);
      auto deadline = Clock::now() + job_.exitTimeOut;
      sigset_t childOnly;
      sigemptyset(&childOnly);
      sigaddset(&childOnly, SIGCHLD);
      while (child_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          log(job_.label + ": pid " + std::to_string(child) +
              " did not end after SIGTERM; sending SIGKILL");
          if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
          int status = 0;
          while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
          }
          child_ = -1;
          break;
        }
        struct timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        siginfo_t info{};
        if (::sigtimedwait(&childOnly, &info, &timeout) == SIGCHLD) {
          wantRunning_ = false;
          int status = 0;
          while (pid_t pid = ::waitpid(-1, &status, WNOHANG)) {
            if (pid < 0) break;
            if (pid == child) child_ = -1;
          }
        }
      }
    }
    log(job_.label + ": unloaded");
    ::_exit(0);
  }

  SupervisedJob job_;
  int nameFd_ = -1;
  pid_t child_ = -1;
  bool wantRunning_ = false;
  Clock::time_point lastStart_{};
  Clock::time_point nextStart_{};
};

// A caller started with standard descriptors closed hands us the readiness
// pipe on one of them, and the next file we open would land on another:
// the pipe moves above them and /dev/null fills the gaps, so that the
// redirections below replace neither the pipe nor the lock file.
int keepClearOfStandardDescriptors(int readyFd) {
  if (readyFd < 3) {
    int moved = ::fcntl(readyFd, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0) {
      ::close(readyFd);
      readyFd = moved;
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  return readyFd;
}

// The detached grandchild: becomes the job's supervisor if it wins the lock.
[[noreturn]] void becomeSupervisor(const SupervisedJob& job, const std::filesystem::path& state,
                                   const std::string& nameScope, int readyFd) {
  readyFd = keepClearOfStandardDescriptors(readyFd);
  // Nothing of the caller's beyond the readiness pipe stays open: a caller
  // that reads our standard error to its end must see it end when we report.
  closeDescriptorsExcept(readyFd);
  ::sigprocmask(SIG_BLOCK, &Supervisor::signals(), nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int lockFd = openFile(state / (job.label + ".lock"), O_RDWR | O_CREAT, 0600);
  if (lockFd < 0) {
    writeAll(readyFd, std::string("error ") + std::strerror(errno) + "\n");
    ::_exit(1);
  }
  if (!takeLock(lockFd)) {
    // Held by another supervisor: the job is loaded. Anything else is a failure.
    bool held = errno == EAGAIN || errno == EACCES;
    writeAll(readyFd,
             held ? std::string("already\n") : std::string("error ") + std::strerror(errno) + "\n");
    ::_exit(held ? 0 : 1);
  }

  // The name outlives whatever happens to the state folder. A name that
  // someone else squats on cannot keep the job from loading: the lock file
  // alone then keeps it to one supervisor.
  socklen_t length = 0;
  sockaddr_un address = jobAddress(nameScope, job.label, &length);
  int nameFd = -1;
  NameHolder squatter;
  for (int attempt = 0; attempt < 5 && nameFd < 0; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::listen(fd, 64) == 0) {
      nameFd = fd;
      break;
    }
    bool inUse = errno == EADDRINUSE;
    ::close(fd);
    if (!inUse) break;
    NameHolder holder = nameHolder(nameScope, job.label);
    if (holder.kind == NameHolder::Kind::ours) {
      // A supervisor whose lock file was deleted under it: the job is loaded.
      writeAll(readyFd, "already\n");
      ::_exit(0);
    }
    if (holder.kind == NameHolder::Kind::someoneElse) {
      squatter = holder;
      break;
    }
  }

  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, "/dev/null", O_WRONLY);
  redirect(2, state / (job.label + ".log"), O_WRONLY | O_CREAT | O_TRUNC);
  if (::chdir("/") != 0) {
    // The program then starts in whatever folder we were given; not fatal.
  }

  if (nameFd >= 0) {
    ::fcntl(nameFd, F_SETOWN, ::getpid());
    ::fcntl(nameFd, F_SETFL, O_NONBLOCK | O_ASYNC);
  } else if (squatter.kind == NameHolder::Kind::someoneElse) {
    log(job.label + ": the job's name is held by " +
        (squatter.pid > 0 ? "uid " + std::to_string(squatter.uid) : std::string("someone else")) +
        "; only the lock file keeps the job to one supervisor");
  }

  // lockFd and the name stay open, and the job loaded, for as long as this
  // process lives.
  Supervisor supervisor(job);
  supervisor.holdName(nameFd);
  supervisor.startIfWanted();
  writeAll(readyFd, "ok\n");
  ::close(readyFd);
  supervisor.run();
}

}  // namespace

std::expected<JobSupervisor, Error> JobSupervisor::open(bool forStopping) {
  auto runtime = platform::FileManager::defaultManager().userRuntimeDirectory();
  auto supervisor = runtime ? open(*runtime / "launchctl")
                            : std::expected<JobSupervisor, Error>(std::unexpected(runtime.error()));
  // A refused state folder (another user may have made its name first) keeps
  // no job from being stopped: its supervisor still holds the job's name.
  if (!supervisor && forStopping) supervisor = JobSupervisor(std::filesystem::path());
  // One name for the job however the runtime folder was found, and one of
  // its own for every home: a test's, another session's, the user's own.
  if (supervisor) {
    const auto config =
        platform::FileManager::defaultManager().urls(platform::SearchPathDirectory::preferences).back();
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(config, error);
    const auto& scope = error ? config : resolved;
    supervisor->nameScope_ = scope.string();
    // The marks outlast the runtime folder, as a disabled job stays disabled.
    supervisor->markDirectory_ = scope / "launchctl";
    supervisor->earlierRuntimeDirectories_ =
        platform::FileManager::defaultManager().possibleUserRuntimeDirectories();
  }
  return supervisor;
}

std::expected<JobSupervisor, Error> JobSupervisor::open(std::filesystem::path stateDirectory) {
  if (auto made = platform::FileManager::defaultManager().makePrivateDirectory(stateDirectory);
      !made) {
    return std::unexpected(made.error());
  }
  return JobSupervisor(std::move(stateDirectory));
}

bool JobSupervisor::isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 200 || label.front() == '.') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

bool JobSupervisor::isDisabled(const std::string& label) const {
  struct stat info {};
  const std::string mark = label + ".disabled";
  if (::lstat((markDirectory_ / mark).c_str(), &info) == 0) return true;
  return std::any_of(earlierRuntimeDirectories_.begin(), earlierRuntimeDirectories_.end(),
                     [&](const auto& runtime) {
                       const auto folder = openEarlierMarkFolder(runtime);
                       return folder.get() >= 0 &&
                              ::fstatat(folder.get(), mark.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
                     });
}

std::expected<void, Error> JobSupervisor::setDisabled(const std::string& label,
                                                      bool disabled) const {
  const std::string mark = label + ".disabled";
  if (disabled) {
    // Made as the login entry's folder beside it is (whoever may change the
    // configuration folder may change that entry too), whatever the umask
    // left open there.
    const auto& config = markDirectory_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(config, error);
    if (error) return std::unexpected(posixError(error.value(), config.string()));
    if (::mkdir(markDirectory_.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(posixError(errno, markDirectory_.string()));
    }
    int fd = openFile(markDirectory_ / mark, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(posixError(errno, (markDirectory_ / mark).string()));
    ::close(fd);
    return {};
  }
  if (::unlink((markDirectory_ / mark).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(posixError(errno, (markDirectory_ / mark).string()));
  }
  for (const auto& runtime : earlierRuntimeDirectories_) {
    const auto folder = openEarlierMarkFolder(runtime);
    if (folder.get() < 0) continue;
    if (::unlinkat(folder.get(), mark.c_str(), 0) != 0 && errno != ENOENT) {
      const int saved = errno;
      return std::unexpected(posixError(saved, (runtime / "launchctl" / mark).string()));
    }
  }
  return {};
}

std::string JobSupervisor::jobName(const std::string& label) const {
  socklen_t length = 0;
  sockaddr_un address = jobAddress(nameScope_, label, &length);
  return std::string(address.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
}

std::optional<int> JobSupervisor::supervisorProcess(const std::string& label) const {
  NameHolder holder = nameHolder(nameScope_, label);
  if (holder.kind == NameHolder::Kind::ours) return holder.pid;
  if (stateDirectory_.empty()) return std::nullopt;
  int fd = openFile(stateDirectory_ / (label + ".lock"), O_RDWR);
  if (fd < 0) return std::nullopt;
  auto lockedBy = lockHolder(fd);
  ::close(fd);
  return lockedBy;
}

std::expected<JobSupervisor::LoadOutcome, Error> JobSupervisor::load(
    const SupervisedJob& job) const {
  if (!isValidLabel(job.label)) {
    return std::unexpected(Error::posix(EINVAL, "invalid label \"" + job.label + "\""));
  }
  if (supervisorProcess(job.label)) return LoadOutcome::alreadyLoaded;

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe"));

  pid_t middle = ::fork();
  if (middle < 0) {
    int saved = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return std::unexpected(posixError(saved, "fork"));
  }
  if (middle == 0) {
    // A new session, then a second fork: the supervisor is no child of the
    // caller, has no controlling terminal and can never acquire one.
    ::close(ready[0]);
    ::setsid();
    pid_t supervisor = ::fork();
    if (supervisor == 0) becomeSupervisor(job, stateDirectory_, nameScope_, ready[1]);
    ::_exit(supervisor < 0 ? 1 : 0);
  }

  ::close(ready[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  std::string answer;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(ready[0]);

  if (answer.starts_with("ok")) return LoadOutcome::loaded;
  if (answer.starts_with("already")) return LoadOutcome::alreadyLoaded;
  std::string reason = answer.starts_with("error ") ? answer.substr(6) : "it ended at once";
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return std::unexpected(
      Error::posix(ECHILD, "the supervisor of " + job.label + " did not start: " + reason));
}

std::expected<JobSupervisor::UnloadOutcome, Error> JobSupervisor::unload(
    const std::string& label, std::chrono::milliseconds patience) const {
  auto holder = supervisorProcess(label);
  if (!holder) return UnloadOutcome::notLoaded;
  // kill() would read 0 as our own process group (and -1 as every process
  // of the user): a supervisor we cannot name is not ours to stop.
  if (*holder <= 0) {
    return std::unexpected(Error::posix(
        ESRCH, "the supervisor of " + label +
                   " runs in another PID namespace (its process cannot be named from here); "
                   "unload the job from there"));
  }
  if (::kill(*holder, SIGTERM) != 0 && errno != ESRCH) {
    return std::unexpected(posixError(errno, "signalling the supervisor of " + label));
  }
  // Polled until the supervisor has ended (a zombie waiting for its reaper
  // counts as ended); a command-line tool may poll.
  auto stillHeld = [&] {
    std::ifstream stat("/proc/" + std::to_string(*holder) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  auto deadline = Clock::now() + patience;
  while (stillHeld()) {
    if (Clock::now() >= deadline) {
      return std::unexpected(Error::posix(
          ETIMEDOUT,
          "the supervisor of " + label + " (pid " + std::to_string(*holder) + ") did not end"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return UnloadOutcome::unloaded;
}

}  // namespace launchctl
