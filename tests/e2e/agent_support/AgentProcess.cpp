#include "AgentProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/Socket.h"
#include "relay/BuildTree.h"

namespace relay::testing {

std::filesystem::path agentExecutable() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "bundles" /
         "Pindrake Agent.app" / "Contents" / "MacOS" / "Pindrake Agent";
}

std::filesystem::path agentBundle() {
  return agentExecutable().parent_path().parent_path().parent_path();
}

std::filesystem::path clientExecutable() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "tools" / "pindrake-client" /
         "pindrake-client";
}

namespace {

void noAccept(platform::Socket&, platform::SocketCallBackType, const platform::SocketAddress*,
              const void*, void*) {}

std::shared_ptr<platform::Socket> bindLoopback(platform::SocketFamily family, std::uint16_t port) {
  auto socket =
      platform::Socket::create(family, platform::kCFSocketAcceptCallBack, noAccept, nullptr);
  if (!socket) return nullptr;
  if (socket->setAddress(platform::SocketAddress::loopback(family, port)) !=
      platform::kCFSocketSuccess) {
    socket->invalidate();
    return nullptr;
  }
  return socket;
}

}  // namespace

bool canBindLoopbackPort(std::uint16_t port) {
  auto v4 = bindLoopback(platform::SocketFamily::IPv4, port);
  auto v6 = v4 ? bindLoopback(platform::SocketFamily::IPv6, port) : nullptr;
  if (v4) v4->invalidate();
  if (v6) v6->invalidate();
  return v4 && v6;
}

std::uint16_t freeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto probe = bindLoopback(platform::SocketFamily::IPv4, 0);
    if (!probe) continue;
    const auto port = probe->localPort();
    probe->invalidate();
    if (port != 0 && canBindLoopbackPort(port)) return port;
  }
  ADD_FAILURE() << "no free loopback port";
  return 0;
}

std::map<std::string, std::string> childEnvironment(
    const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> environment;
  for (const char* name :
       {"PATH", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
        "TMPDIR", "RELAY_LAUNCHCTL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
        "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  for (const auto& [name, value] : overrides) environment[name] = value;
  return environment;
}

std::string fileContents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> copyingShell(const std::filesystem::path& ready,
                                      const std::filesystem::path& output) {
  return {"/bin/sh", "-c", "stty -icanon -echo && : > \"$1\" && exec cat > \"$2\"", "sh",
          ready.string(), output.string()};
}

AgentProcess::AgentProcess(const std::map<std::string, std::string>& environment) {
  process_.setExecutableURL(agentExecutable());
  process_.setEnvironment(childEnvironment(environment));
  process_.setStandardOutput(platform::Process::Output::nullDevice);
  process_.setStandardError(platform::Process::Output::pipe);
  process_.setStandardErrorReadabilityHandler([this](std::span<const std::uint8_t> data) {
    append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
  auto started = process_.run();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().description());
}

AgentProcess::~AgentProcess() {
  if (process_.isRunning()) process_.sendSignal(SIGKILL);
  process_.waitUntilExit();
}

void AgentProcess::append(std::string_view data) {
  std::lock_guard lock(mutex_);
  partial_.append(data);
  for (auto newline = partial_.find('\n'); newline != std::string::npos;
       newline = partial_.find('\n')) {
    lines_.push_back(partial_.substr(0, newline));
    partial_.erase(0, newline + 1);
  }
  changed_.notify_all();
}

std::size_t AgentProcess::countLines(const std::string& fragment) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& line : lines_) {
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

bool AgentProcess::waitForLine(const std::string& fragment, std::size_t count,
                               std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  auto enough = [&] {
    std::size_t found = 0;
    for (const auto& line : lines_) {
      if (line.find(fragment) != std::string::npos) ++found;
    }
    return found >= count;
  };
  while (!enough()) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return enough();
  }
  return true;
}

std::vector<std::string> AgentProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string AgentProcess::log() const {
  std::string text;
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

std::optional<int> AgentProcess::waitForExit(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_.isRunning()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.waitUntilExit();
  if (process_.terminationReason() != platform::Process::TerminationReason::exit)
    return std::nullopt;
  return process_.terminationStatus();
}

void AgentProcess::sendSignal(int signal) { process_.sendSignal(signal); }

std::vector<std::string> AgentProcess::mappedObjects(const std::vector<std::string>& prefixes) const {
  std::ifstream maps("/proc/" + std::to_string(processIdentifier()) + "/maps");
  EXPECT_TRUE(maps) << "the agent's memory map cannot be read";
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) found.insert(name);
    }
  }
  return {found.begin(), found.end()};
}

std::string AgentProcess::ending() {
  if (process_.isRunning()) return "running";
  process_.waitUntilExit();
  const bool exited = process_.terminationReason() == platform::Process::TerminationReason::exit;
  return (exited ? "exit status " : "signal ") + std::to_string(process_.terminationStatus());
}

ClientRun runClient(const std::vector<std::string>& arguments) {
  platform::Process process;
  process.setExecutableURL(clientExecutable());
  process.setArguments(arguments);
  process.setEnvironment(childEnvironment({}));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::pipe);
  ClientRun run;
  if (auto started = process.run(); !started) {
    ADD_FAILURE() << started.error().description();
    return run;
  }
  process.waitUntilExit();
  run.status = process.terminationReason() == platform::Process::TerminationReason::exit
                   ? process.terminationStatus()
                   : 128 + process.terminationStatus();
  run.output = process.standardOutputData();
  run.errorOutput = process.standardErrorData();
  return run;
}

}  // namespace relay::testing
