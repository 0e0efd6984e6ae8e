// Whole-program test helpers, compiled into the e2e suite: the built agent
// as a child process with an environment of the test's choosing and its log
// lines at hand, and runs of the built command-line client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace relay::testing {

std::filesystem::path agentExecutable();
std::filesystem::path agentBundle();
std::filesystem::path clientExecutable();

// A loopback port that was free on IPv4 and IPv6 a moment ago.
std::uint16_t freeLoopbackPort();
// Whether this process may bind port on the loopback interface (a low port
// needs the right to bind one; a used port cannot be bound).
bool canBindLoopbackPort(std::uint16_t port);

// The environment every child gets: PATH, the home and XDG folders, the
// launchctl the tests name (RELAY_LAUNCHCTL) and the sanitizers' options of
// this process, then the overrides.
std::map<std::string, std::string> childEnvironment(
    const std::map<std::string, std::string>& overrides);

// The whole of a file (empty when it cannot be read).
std::string fileContents(const std::filesystem::path& file);

// The command line of a shell, for a terminal to run, that creates ready and
// then copies what is typed into output, byte by byte, without echoing it.
std::vector<std::string> copyingShell(const std::filesystem::path& ready,
                                      const std::filesystem::path& output);

// The shared objects that only one kind of desktop session needs: the
// RemoteDesktop portal's module and GLib's, the X server's, the Wayland
// compositor's (as name prefixes, for AgentProcess::mappedObjects).
inline const std::vector<std::string> kPortalObjects{"libPlatformPortal", "libgio-2.0",
                                                     "libgobject-2.0", "libglib-2.0"};
inline const std::vector<std::string> kX11Objects{"libPlatformX11", "libxcb", "libxkbcommon-x11"};
inline const std::vector<std::string> kWaylandObjects{"libPlatformWayland", "libwayland-client"};

class AgentProcess {
 public:
  // Starts the agent with childEnvironment(environment).
  explicit AgentProcess(const std::map<std::string, std::string>& environment);
  ~AgentProcess();

  // Waits until count log lines contain fragment; answers whether they came.
  bool waitForLine(const std::string& fragment, std::size_t count = 1,
                   std::chrono::seconds timeout = std::chrono::seconds(30));
  std::size_t countLines(const std::string& fragment) const;
  std::vector<std::string> lines() const;
  std::string log() const;

  // The exit status once the agent has exited by itself within timeout;
  // none when it still runs (or was ended by a signal).
  std::optional<int> waitForExit(std::chrono::seconds timeout = std::chrono::seconds(30));
  // "running", "exit status N" or "signal N", for failure messages.
  std::string ending();
  void sendSignal(int signal);
  int processIdentifier() const { return process_.processIdentifier(); }

  // The file names of the shared objects the agent has mapped now that begin
  // with one of the prefixes ("libgio-2.0" and so on).
  std::vector<std::string> mappedObjects(const std::vector<std::string>& prefixes) const;

 private:
  void append(std::string_view data);

  platform::Process process_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool exited_ = false;
};

struct ClientRun {
  int status = -1;
  std::string output;
  std::string errorOutput;
};

// Runs pindrake-client with arguments and waits for it.
ClientRun runClient(const std::vector<std::string>& arguments);

}  // namespace relay::testing
