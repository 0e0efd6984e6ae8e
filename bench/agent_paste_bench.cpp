// What a paste costs the built agent, in one run, on a private Xvfb server
// with a focused window of its own:
//  - "paste" over a kept connection and over a new connection each time,
//    beside `xdotool key ctrl+v` into the same server;
//  - the agent's CPU time (all its threads, from /proc) per request on a
//    kept connection and per connect plus request;
//  - the cold start, from launch until the port accepts, beside a bare
//    listener program.
// Ratios to the figures they are compared with are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KWXPC/KWXPCClientServiceConnection.h"
#include "platform/RunLoop.h"
#include "platform/testing/X11TestSession.h"
#include "relay/BuildTree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path agentExecutable() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "bundles" /
         "Pindrake Agent.app" / "Contents" / "MacOS" / "Pindrake Agent";
}

std::filesystem::path bareListener() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "bench" / "bare_listener";
}

// ---- processes -----------------------------------------------------------------

// A child started with posix_spawn, its output sent nowhere; killed and
// reaped with this object.
class Child {
 public:
  Child(const std::filesystem::path& program, std::vector<std::string> arguments,
        const std::map<std::string, std::string>& environment, bool searchPath = false) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = searchPath ? ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data())
                                  : ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits for the child's end; answers its exit status (-1 when signalled).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::map<std::string, std::string> baseEnvironment() {
  std::map<std::string, std::string> environment;
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

// A loopback port free a moment ago.
int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

// Polls the port every 50 µs until it accepts; answers whether it did.
bool waitUntilAccepting(int port, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + timeout;
  while (!accepts(port)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// CPU time of a process, all its threads (ended ones too), in microseconds.
double cpuMicroseconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() <= 12) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) * 1e6 / ticks;
}

void reportLatencies(benchmark::State& state, std::vector<double>& microseconds, double& medianOut) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  medianOut = microseconds[microseconds.size() / 2];
  state.counters["median_us"] = medianOut;
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void spinUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + timeout;
  while (!condition() && Clock::now() < deadline) {
    platform::RunLoop::main()->runOnce(std::chrono::milliseconds(50));
  }
}

// ---- the desktop and the agent ------------------------------------------------

// One Xvfb server with a focused window, and one agent serving it, for the
// whole run.
struct Desktop {
  Desktop() {
    if (!server.isRunning()) return;
    window = platform::testing::X11KeyRecorder::open(server.display());
    home = std::filesystem::temp_directory_path() / ("agent-paste-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    port = freePort();
    agent = std::make_unique<Child>(agentExecutable(), std::vector<std::string>{}, agentEnvironment(port));
    ready = window && agent->pid() > 0 && waitUntilAccepting(port);
  }
  ~Desktop() {
    agent.reset();
    window.reset();
    std::error_code error;
    std::filesystem::remove_all(home, error);
  }

  std::map<std::string, std::string> agentEnvironment(int agentPort) const {
    auto environment = baseEnvironment();
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / ".config").string();
    environment["XDG_DATA_HOME"] = (home / ".local/share").string();
    environment["XDG_CACHE_HOME"] = (home / ".cache").string();
    environment["DISPLAY"] = server.display();
    environment["Port"] = std::to_string(agentPort);
    return environment;
  }

  // Reads the window's events now and then, so that the server never has
  // much queued for it.
  void drainEvery(std::size_t requests) {
    if (++sinceDrain < requests) return;
    sinceDrain = 0;
    window->events();
    window->clear();
  }

  platform::testing::XvfbServer server;
  std::unique_ptr<platform::testing::X11KeyRecorder> window;
  std::filesystem::path home;
  int port = 0;
  std::unique_ptr<Child> agent;
  bool ready = false;
  std::size_t sinceDrain = 0;
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

std::shared_ptr<KWXPCServiceRequest> pasteRequest() {
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier("helper_service");
  request->setOperationIdentifier("paste");
  return request;
}

std::shared_ptr<KWXPCClientServiceConnection> openConnection(int port) {
  auto connection = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port);
  connection->start();
  spinUntil([&] { return connection->isConnectionOpen() && !connection->isStarting(); });
  return connection;
}

void closeConnection(std::shared_ptr<KWXPCClientServiceConnection>& connection) {
  connection->stop();
  spinUntil([&] { return !connection->dataConnection()->hasThread(); });
  connection.reset();
}

// Sends one paste and waits for the answer; answers whether it succeeded.
bool paste(KWXPCClientServiceConnection& connection, const std::shared_ptr<KWXPCServiceRequest>& request) {
  bool answered = false;
  bool succeeded = false;
  connection.performRequest(request, [&](auto response, auto error) {
    answered = true;
    succeeded = response && !error;
  });
  while (!answered) platform::RunLoop::main()->runOnce(std::chrono::seconds(10));
  return succeeded;
}

// The figures of this run that later ones are compared with.
struct Figures {
  double xdotoolMedian = 0;
  double keptMedian = 0;
  double keptCpu = 0;
  double bareStartMedian = 0;
} figures;

// ---- the measurements -------------------------------------------------------

void BM_XdotoolKeyControlV(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  auto environment = baseEnvironment();
  environment["DISPLAY"] = d.server.display();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    Child xdotool("xdotool", {"key", "ctrl+v"}, environment, true);
    if (xdotool.wait() != 0) return state.SkipWithError("xdotool failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    d.drainEvery(16);
  }
  reportLatencies(state, latencies, figures.xdotoolMedian);
}

void BM_PasteKeptConnection(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  auto connection = openConnection(d.port);
  auto request = pasteRequest();
  if (!paste(*connection, request)) return state.SkipWithError("paste failed");
  std::vector<double> latencies;
  const double before = cpuMicroseconds(d.agent->pid());
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!paste(*connection, request)) return state.SkipWithError("paste failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    d.drainEvery(256);
  }
  figures.keptCpu = (cpuMicroseconds(d.agent->pid()) - before) / static_cast<double>(state.iterations());
  state.counters["agent_cpu_us_per_request"] = figures.keptCpu;
  reportLatencies(state, latencies, figures.keptMedian);
  if (figures.keptMedian > 0 && figures.xdotoolMedian > 0) {
    state.counters["times_faster_than_xdotool"] = figures.xdotoolMedian / figures.keptMedian;
  }
  closeConnection(connection);
}

void BM_PasteNewConnection(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  auto request = pasteRequest();
  std::vector<double> latencies;
  const double before = cpuMicroseconds(d.agent->pid());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto connection = openConnection(d.port);
    if (!paste(*connection, request)) return state.SkipWithError("paste failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    closeConnection(connection);
    d.drainEvery(64);
  }
  const double cpu = (cpuMicroseconds(d.agent->pid()) - before) / static_cast<double>(state.iterations());
  state.counters["agent_cpu_us_per_connect_and_request"] = cpu;
  double medianMicroseconds = 0;
  reportLatencies(state, latencies, medianMicroseconds);
  if (figures.keptCpu > 0) state.counters["agent_cpu_vs_kept_connection"] = cpu / figures.keptCpu;
}

// From launch until the port accepts, then the program is killed.
double coldStart(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, int port) {
  const auto start = Clock::now();
  Child child(program, arguments, environment);
  if (child.pid() <= 0 || !waitUntilAccepting(port)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_ColdStartBareListener(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const int port = freePort();
    const double spent = coldStart(bareListener(), {std::to_string(port)}, baseEnvironment(), port);
    if (spent < 0) return state.SkipWithError("the bare listener did not listen");
    latencies.push_back(spent);
  }
  reportLatencies(state, latencies, figures.bareStartMedian);
}

void BM_ColdStartAgent(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  std::vector<double> latencies;
  for (auto _ : state) {
    const int port = freePort();
    const double spent = coldStart(agentExecutable(), {}, d.agentEnvironment(port), port);
    if (spent < 0) return state.SkipWithError("the agent did not listen");
    latencies.push_back(spent);
  }
  double medianMicroseconds = 0;
  reportLatencies(state, latencies, medianMicroseconds);
  if (figures.bareStartMedian > 0) state.counters["vs_bare_listener"] = medianMicroseconds / figures.bareStartMedian;
}

}  // namespace

// Fixed counts, so that the agent's CPU, counted in clock ticks, is summed
// over enough requests, and so that ratios come from the same amounts.
BENCHMARK(BM_XdotoolKeyControlV)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PasteKeptConnection)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PasteNewConnection)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ColdStartBareListener)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ColdStartAgent)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
