// Running other programs: an executable and an argument vector started with
// posix_spawn, never through a shell, so that no argument is ever parsed or
// expanded.
//
// Configure, then run() once; waitUntilExit() reaps the child. Output sent to
// a pipe is read on a thread of the process object's own; the readability
// handler runs there, once per chunk, and every handler call has returned when
// waitUntilExit() returns. Configuration and run() belong to one thread;
// waitUntilExit, isRunning and terminate may be called from any thread.
// Destroying a process that has run waits for the child to exit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace platform {

class Process {
 public:
  enum class Output { inherit, nullDevice, pipe };
  enum class TerminationReason { exit, uncaughtSignal };
  using ReadabilityHandler = std::function<void(std::span<const std::uint8_t> data)>;

  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void setExecutableURL(std::filesystem::path executable);
  // The arguments after the program's name (argv[0] is the executable's path).
  void setArguments(std::vector<std::string> arguments);
  void setCurrentDirectoryURL(std::filesystem::path directory);
  // The child's whole environment; without a call it inherits this process's.
  void setEnvironment(std::map<std::string, std::string> environment);
  // Standard input is the null device unless inherited.
  void setStandardInputInherited(bool inherited);
  void setStandardOutput(Output output);
  void setStandardError(Output output);
  // Called with each chunk read from a stream set to Output::pipe.
  void setStandardOutputReadabilityHandler(ReadabilityHandler handler);
  void setStandardErrorReadabilityHandler(ReadabilityHandler handler);
  // Starts the child in a session of its own, so that it outlives this
  // process's terminal and process group.
  void setStartsNewSession(bool newSession);

  // Starts the child. A failure to start (a missing executable, a folder that
  // cannot be entered) is an Error of NSPOSIXErrorDomain carrying errno.
  std::expected<void, Error> run();
  void waitUntilExit();
  bool isRunning();
  // Sends SIGTERM (or signal) to a running child.
  void terminate();
  void sendSignal(int signal);

  int processIdentifier() const;
  // After exit: the exit status, or the signal that ended the child.
  int terminationStatus() const;
  TerminationReason terminationReason() const;

  // Everything read from a piped stream; complete once waitUntilExit() returned.
  std::string standardOutputData() const;
  std::string standardErrorData() const;

  // Runs executable with arguments, waits, and answers the exit status.
  static std::expected<int, Error> runAndWait(const std::filesystem::path& executable,
                                              std::vector<std::string> arguments,
                                              std::optional<std::filesystem::path> directory = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// How one child starts: what Process::run() hands to posix_spawn, for
// callers that reap their children themselves (a supervisor's waitpid loop).
struct SpawnRequest {
  // One standard descriptor of the child.
  struct Stream {
    enum class Kind { inherit, nullDevice, copyOf, appendTo } kind = Kind::inherit;
    int descriptor = -1;         // copyOf: a descriptor of this process
    std::filesystem::path file;  // appendTo: created with mode 0644 when missing

    static Stream nullDevice() { return make(Kind::nullDevice); }
    static Stream copyOf(int descriptor) { return make(Kind::copyOf, descriptor); }
    static Stream appendTo(std::filesystem::path file) {
      return make(Kind::appendTo, -1, std::move(file));
    }

   private:
    static Stream make(Kind kind, int descriptor = -1, std::filesystem::path file = {}) {
      Stream stream;
      stream.kind = kind;
      stream.descriptor = descriptor;
      stream.file = std::move(file);
      return stream;
    }
  };

  std::filesystem::path executable;
  // An executable without a folder is looked up in PATH.
  bool searchesPath = false;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> arguments;
  // The child's whole environment; none: this process's.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> directory;
  Stream standardInput = Stream::nullDevice();
  Stream standardOutput;
  Stream standardError;
  bool newSession = false;
  bool newProcessGroup = false;
  // Every signal starts with its default action, not only SIGPIPE (which
  // this process's programs ignore).
  bool resetsAllSignals = false;
};

// Starts the child with an empty signal mask and no descriptor of this
// process past standard error; answers its process ID, or the errno value
// of the failure. The caller reaps it.
std::expected<int, int> spawnProcess(const SpawnRequest& request);

}  // namespace platform
