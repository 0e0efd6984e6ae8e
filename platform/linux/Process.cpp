#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {
namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<int, int> spawnProcess(const SpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, const SpawnRequest::Stream*> streams[] = {
      {STDIN_FILENO, &request.standardInput},
      {STDOUT_FILENO, &request.standardOutput},
      {STDERR_FILENO, &request.standardError}};
  for (const auto& [target, stream] : streams) {
    switch (stream->kind) {
      case SpawnRequest::Stream::Kind::inherit:
        break;
      case SpawnRequest::Stream::Kind::nullDevice:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
      case SpawnRequest::Stream::Kind::copyOf:
        posix_spawn_file_actions_adddup2(&actions, stream->descriptor, target);
        break;
      case SpawnRequest::Stream::Kind::appendTo:
        posix_spawn_file_actions_addopen(&actions, target, stream->file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
    }
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into
  // the child (a leaked pipe end would keep a reader waiting for its end).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (request.directory) posix_spawn_file_actions_addchdir_np(&actions, request.directory->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  if (request.resetsAllSignals) {
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
  } else {
    // An ignored SIGPIPE is inherited across exec; the child gets the default.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.newSession) flags |= POSIX_SPAWN_SETSID;
  if (request.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv;
  for (const auto& argument : request.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(request.executable.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  std::vector<char*> envp;
  char** environment = environ;
  if (request.environment) {
    for (const auto& [key, value] : *request.environment)
      environmentStrings.push_back(key + "=" + value);
    for (auto& entry : environmentStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  const bool searches = request.searchesPath && !request.executable.has_parent_path();
  int result = searches ? ::posix_spawnp(&pid, request.executable.c_str(), &actions, &attributes,
                                         argv.data(), environment)
                        : ::posix_spawn(&pid, request.executable.c_str(), &actions, &attributes,
                                        argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return std::unexpected(result);
  return pid;
}

// Three locks split the state: mutex covers the child's pid and status, readerMutex the joining of
// the reader and the closing of its descriptors, dataMutex the collected bytes. The setters take
// none of them, so they must not run alongside run() or the reader.
struct Process::Impl {
  // Configuration, set before run().
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> directory;
  std::optional<std::map<std::string, std::string>> environment;
  bool inheritStandardInput = false;
  Output standardOutput = Output::inherit;
  Output standardError = Output::inherit;
  ReadabilityHandler outputHandler;
  ReadabilityHandler errorHandler;
  bool newSession = false;

  // The child. pid stays valid until reaped, so signals never reach a reused id.
  std::mutex mutex;
  pid_t pid = -1;
  bool launched = false;
  bool reaped = false;
  int status = 0;

  // The reader of piped output.
  std::mutex readerMutex;
  std::thread reader;
  int outputFd = -1;
  int errorFd = -1;
  int stopRead = -1;
  int stopWrite = -1;
  mutable std::mutex dataMutex;
  std::string outputData;
  std::string errorData;

  // Runs on the reader thread. The chunk is stored before the handler sees it, and dataMutex is
  // released by then, so a handler can call standardOutputData() without deadlock and finds its
  // chunk included.
  void deliver(int fd, const char* bytes, std::size_t length) {
    bool isOutput = fd == outputFd;
    {
      std::lock_guard lock(dataMutex);
      (isOutput ? outputData : errorData).append(bytes, length);
    }
    auto& handler = isOutput ? outputHandler : errorHandler;
    if (handler) handler(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
  }

  // Reads one chunk; false at the end of the stream or on an error.
  bool readChunk(int fd) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        deliver(fd, buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // Zero means the write ends are closed. On a descriptor made non-blocking for the final
      // drain, an empty pipe also ends here, with EAGAIN.
      return false;
    }
  }

  void readLoop() {
    bool outputOpen = outputFd >= 0, errorOpen = errorFd >= 0;
    while (outputOpen || errorOpen) {
      pollfd fds[3];
      nfds_t count = 0;
      // The stop pipe keeps slot 0 and the open streams follow, so count is 2 or 3 and the loop
      // over streams starts at 1. A finished stream is left out of the next poll, which would
      // otherwise report its hang-up again and again.
      fds[count++] = {stopRead, POLLIN, 0};
      if (outputOpen) fds[count++] = {outputFd, POLLIN, 0};
      if (errorOpen) fds[count++] = {errorFd, POLLIN, 0};
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (!readChunk(fds[i].fd)) (fds[i].fd == outputFd ? outputOpen : errorOpen) = false;
      }
      if (fds[0].revents != 0) {
        // The child has exited, so everything it wrote is in the pipes. A
        // descendant may still hold the write ends open; drain what is there
        // rather than wait for an end that may never come.
        for (int fd : {outputOpen ? outputFd : -1, errorOpen ? errorFd : -1}) {
          if (fd < 0) continue;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          while (readChunk(fd)) {
          }
        }
        break;
      }
    }
  }

  void finishReader() {
    std::lock_guard lock(readerMutex);
    // A handler that calls waitUntilExit() arrives here on the reader thread itself, which cannot
    // join itself; the reader and its descriptors are then left for a later call from another
    // thread.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) {
      char byte = 1;
      while (::write(stopWrite, &byte, 1) < 0 && errno == EINTR) {
      }
      reader.join();
    }
    // The descriptors may be closed once no reader can still poll them. Closing sets them to -1,
    // so repeated calls, or a run without pipes, do nothing here.
    if (!reader.joinable()) {
      closeIfOpen(outputFd);
      closeIfOpen(errorFd);
      closeIfOpen(stopRead);
      closeIfOpen(stopWrite);
    }
  }

  void recordStatus(int waitStatus) {
    reaped = true;
    status = waitStatus;
  }
};

Process::Process() : impl_(std::make_unique<Impl>()) {}

Process::~Process() {
  // Destroying the object blocks until a launched child has ended; the reader thread refers to
  // impl_ and must be finished before it goes.
  if (impl_->launched) waitUntilExit();
  impl_->finishReader();
}

void Process::setExecutableURL(std::filesystem::path executable) {
  impl_->executable = std::move(executable);
}
void Process::setArguments(std::vector<std::string> arguments) {
  impl_->arguments = std::move(arguments);
}
void Process::setCurrentDirectoryURL(std::filesystem::path directory) {
  impl_->directory = std::move(directory);
}
void Process::setEnvironment(std::map<std::string, std::string> environment) {
  impl_->environment = std::move(environment);
}
void Process::setStandardInputInherited(bool inherited) { impl_->inheritStandardInput = inherited; }
void Process::setStandardOutput(Output output) { impl_->standardOutput = output; }
void Process::setStandardError(Output output) { impl_->standardError = output; }
void Process::setStandardOutputReadabilityHandler(ReadabilityHandler handler) {
  impl_->outputHandler = std::move(handler);
}
void Process::setStandardErrorReadabilityHandler(ReadabilityHandler handler) {
  impl_->errorHandler = std::move(handler);
}
void Process::setStartsNewSession(bool newSession) { impl_->newSession = newSession; }

std::expected<void, Error> Process::run() {
  Impl& d = *impl_;
  if (d.launched) return std::unexpected(Error::posix(EBUSY, "The process has already been run."));
  if (d.executable.empty()) return std::unexpected(Error::posix(ENOENT, "No executable was set."));

  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  int stopPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (auto& pair : pipes) {
      closeIfOpen(pair[0]);
      closeIfOpen(pair[1]);
    }
    closeIfOpen(stopPipe[0]);
    closeIfOpen(stopPipe[1]);
  };
  Output outputs[2] = {d.standardOutput, d.standardError};
  bool anyPipe = false;
  for (int i = 0; i < 2; ++i) {
    if (outputs[i] != Output::pipe) continue;
    anyPipe = true;
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int saved = errno;
      closeAll();
      return std::unexpected(Error::posix(saved));
    }
  }
  if (anyPipe && ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    int saved = errno;
    closeAll();
    return std::unexpected(Error::posix(saved));
  }

  // A relative executable names a file in this process's working directory,
  // not in the child's.
  std::error_code ignored;
  auto absoluteExecutable = std::filesystem::absolute(d.executable, ignored);
  std::string program = ignored ? d.executable.string() : absoluteExecutable.string();
  SpawnRequest request;
  request.executable = program;
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), d.arguments.begin(), d.arguments.end());
  request.environment = d.environment;
  request.directory = d.directory;
  if (d.inheritStandardInput) request.standardInput = {};
  SpawnRequest::Stream* streams[2] = {&request.standardOutput, &request.standardError};
  for (int i = 0; i < 2; ++i) {
    if (outputs[i] == Output::nullDevice) {
      *streams[i] = SpawnRequest::Stream::nullDevice();
    } else if (outputs[i] == Output::pipe) {
      *streams[i] = SpawnRequest::Stream::copyOf(pipes[i][1]);
    }
  }
  request.newSession = d.newSession;

  auto spawned = spawnProcess(request);
  const int result = spawned ? 0 : spawned.error();
  const pid_t pid = spawned ? *spawned : -1;
  if (result != 0) {
    closeAll();
    nlohmann::json info = {{NSLocalizedDescriptionKey, "The program \u201c" + program +
                                                           "\u201d could not be started: " +
                                                           Error::posix(result).localizedDescription()},
                           {"NSFilePath", program}};
    return std::unexpected(Error(NSPOSIXErrorDomain, result, std::move(info)));
  }
  {
    std::lock_guard lock(d.mutex);
    d.pid = pid;
    d.launched = true;
  }
  closeIfOpen(pipes[0][1]);
  closeIfOpen(pipes[1][1]);
  if (anyPipe) {
    d.outputFd = pipes[0][0];
    d.errorFd = pipes[1][0];
    d.stopRead = stopPipe[0];
    d.stopWrite = stopPipe[1];
    d.reader = std::thread([&d] { d.readLoop(); });
  }
  return {};
}

void Process::waitUntilExit() {
  Impl& d = *impl_;
  pid_t pid;
  {
    std::lock_guard lock(d.mutex);
    if (!d.launched) return;
    pid = d.pid;
    if (!d.reaped) {
      // Wait without reaping, so that several waiters and isRunning() can
      // share the child; the reaping happens under the lock below.
      siginfo_t info{};
      // The lock is released for the long wait so that sendSignal() and isRunning() still work;
      // the guard expects it to be held again at the end of the block.
      d.mutex.unlock();
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      d.mutex.lock();
      // Another waiter or isRunning() may have reaped the child while the lock was free; a second
      // waitpid could not fetch the status again.
      if (!d.reaped) {
        int status = 0;
        pid_t result;
        while ((result = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (result == pid) d.recordStatus(status);
        else d.recordStatus(0);
      }
    }
  }
  d.finishReader();
}

bool Process::isRunning() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  if (!d.launched || d.reaped) return false;
  int status = 0;
  // A child that has ended is reaped here and its status kept, so a later waitUntilExit() skips
  // the wait and just finishes the reader.
  pid_t result = ::waitpid(d.pid, &status, WNOHANG);
  if (result == d.pid) {
    d.recordStatus(status);
    return false;
  }
  return result == 0;
}

void Process::terminate() { sendSignal(SIGTERM); }

void Process::sendSignal(int signal) {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  // Reaping happens under the same lock, so the pid cannot be freed between the check and the
  // kill. The signal goes to the child alone, not to its descendants.
  if (d.launched && !d.reaped) ::kill(d.pid, signal);
}

int Process::processIdentifier() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

// Gives the exit code, or the signal number if a signal ended the child: exit(9) and SIGKILL both
// give 9, and terminationReason() tells them apart. Before the child is reaped the stored status
// is 0, which reads as a normal exit with code 0.
int Process::terminationStatus() const {
  std::lock_guard lock(impl_->mutex);
  int status = impl_->status;
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

Process::TerminationReason Process::terminationReason() const {
  std::lock_guard lock(impl_->mutex);
  return WIFSIGNALED(impl_->status) ? TerminationReason::uncaughtSignal : TerminationReason::exit;
}

std::string Process::standardOutputData() const {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->outputData;
}

std::string Process::standardErrorData() const {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->errorData;
}

// The child's output goes to this process's own streams and its input is the null device. An error
// means it could not be started; a program that ran and failed shows in the returned number.
std::expected<int, Error> Process::runAndWait(const std::filesystem::path& executable,
                                              std::vector<std::string> arguments,
                                              std::optional<std::filesystem::path> directory) {
  Process process;
  process.setExecutableURL(executable);
  process.setArguments(std::move(arguments));
  if (directory) process.setCurrentDirectoryURL(*directory);
  auto started = process.run();
  if (!started) return std::unexpected(started.error());
  process.waitUntilExit();
  return process.terminationStatus();
}

}  // namespace platform
