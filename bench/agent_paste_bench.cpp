// What a paste costs the built agent, in one run, on a private Xvfb server
// with a focused window of its own:
//  - "paste" over a kept connection and over a new connection each time,
//    beside `xdotool key ctrl+v` into the same server, with its default
//    delay between keys and with none;
//  - the agent's CPU time (all its threads, ended ones too, to the
//    nanosecond) per request on a kept connection and per connect plus
//    request, also in alternating rounds of both;
//  - the cold start, from launch until the port accepts, beside a bare
//    listener program.
// Every paste, the agent's and xdotool's, must bring the window the four key
// events of one Control-V, or its row fails. The agent's home holds the
// clipboard manager, installed and packaging the agent that runs, so that
// the update check of each connection reads its Info.plist and the
// throttle's preferences as on a user's machine; a check that fails, or
// does not finish, fails its row too.
// Ratios to the figures they are compared with are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KWXPC/KWXPCClientServiceConnection.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/RunLoop.h"
#include "platform/testing/X11TestSession.h"
#include "relay/BuildSettings.h"
#include "relay/BuildTree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path agentBundle() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "bundles" / "Pindrake Agent.app";
}

std::filesystem::path agentExecutable() { return agentBundle() / "Contents" / "MacOS" / "Pindrake Agent"; }

std::filesystem::path bareListener() {
  return std::filesystem::path(relay::build_tree::kBuildDirectory) / "bench" / "bare_listener";
}

// ---- processes -----------------------------------------------------------------

// A child started with posix_spawn, its output sent nowhere and its error
// output appended to a file (or sent nowhere too); killed and reaped with
// this object.
class Child {
 public:
  Child(const std::filesystem::path& program, std::vector<std::string> arguments,
        const std::map<std::string, std::string>& environment, bool searchPath = false,
        const std::filesystem::path& errorOutput = "/dev/null") {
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
    posix_spawn_file_actions_addopen(&actions, 2, errorOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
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

// CPU time of a process, all its threads (ended ones too), in microseconds
// to the nanosecond (/proc counts it in 10 ms ticks); -1 when it cannot be
// read.
double cpuMicroseconds(int pid) {
  clockid_t clock{};
  timespec spent{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) return -1;
  return static_cast<double>(spent.tv_sec) * 1e6 + static_cast<double>(spent.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void reportLatencies(benchmark::State& state, std::vector<double>& microseconds, double& medianOut) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  medianOut = median(microseconds);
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
    if (!window) return;
    keycodeV = window->keycodeOf(0x76 /* XK_v */).value_or(0);
    home = std::filesystem::temp_directory_path() / ("agent-paste-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    if (keycodeV == 0 || !installClipboardManager()) return;
    port = freePort();
    agent = std::make_unique<Child>(agentExecutable(), std::vector<std::string>{}, agentEnvironment(port), false,
                                    agentLog());
    ready = agent->pid() > 0 && waitUntilAccepting(port);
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

  // The clipboard manager where the update check looks for it, packaging
  // the version of the agent that runs: each check finds nothing to update
  // (once, then within the throttle's hour) without unpacking anything.
  bool installClipboardManager() const {
    const auto running = platform::Bundle::atURL(agentBundle());
    if (!running) return false;
    const auto& agentInfo = running->infoDictionary();
    const auto version = agentInfo.find("CFBundleShortVersionString");
    if (version == agentInfo.end() || !version->second.isString()) return false;
    const auto bundle = home / "Applications" / "Pindrake.app";
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    // Only looked at, never unpacked.
    std::ofstream(bundle / "Contents" / "Resources" / "PindrakeAgent.zip");
    const platform::PropertyList::Dictionary info{
        {"CFBundleIdentifier", platform::PropertyList(std::string(relay::settings::kVendorIdentifierPrefix) + ".Pindrake")},
        {"PDPackagedAgentVersion", version->second},
        {"PDPackagedAgentArchiveName", platform::PropertyList("PindrakeAgent.zip")}};
    return platform::writePropertyList(platform::PropertyList(info), bundle / "Contents" / "Info.plist").has_value();
  }

  std::filesystem::path agentLog() const { return home / "agent.log"; }

  // The update checks the agent has logged as finished and as failed.
  struct UpdateChecks {
    std::size_t finished = 0;
    std::size_t failed = 0;
    std::string lastFailure;
  };
  UpdateChecks updateChecks() const {
    UpdateChecks checks;
    std::ifstream log(agentLog());
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("Update check finished: ") != std::string::npos) ++checks.finished;
      if (auto at = line.find("Update check failed: "); at != std::string::npos) {
        ++checks.failed;
        checks.lastFailure = line.substr(at);
      }
    }
    return checks;
  }
  // Waits until count more checks than before have finished; answers what
  // went wrong, empty when nothing did.
  std::string awaitUpdateChecks(const UpdateChecks& before, std::size_t count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto now = updateChecks();
      if (now.failed > before.failed) return now.lastFailure;
      if (now.finished >= before.finished + count) return {};
      if (Clock::now() > deadline) return "update checks did not finish";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Waits for the key events of one paste at the window and forgets them;
  // answers what was wrong, empty when they are the four of one Control-V
  // (V pressed with Control held).
  std::string takePasteEvents() {
    window->waitFor([](const auto& events) { return events.size() >= 4; }, std::chrono::seconds(5));
    const auto events = window->events();
    window->clear();
    if (events.size() != 4) return "the window got " + std::to_string(events.size()) + " key events for a paste, not 4";
    const bool controlV = std::any_of(events.begin(), events.end(), [&](const auto& event) {
      return event.press && event.keycode == keycodeV &&
             (event.state & platform::testing::X11KeyRecorder::kControlMask) != 0;
    });
    return controlV ? std::string() : "the window got no V pressed with Control held";
  }

  platform::testing::XvfbServer server;
  std::unique_ptr<platform::testing::X11KeyRecorder> window;
  std::uint8_t keycodeV = 0;
  std::filesystem::path home;
  int port = 0;
  std::unique_ptr<Child> agent;
  bool ready = false;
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

// One paste over kept, or (without it) over a connection of its own; its
// time, from the connect on for a new one, goes to latencies. Answers what
// went wrong, empty when nothing did.
std::string pasteChecked(Desktop& d, KWXPCClientServiceConnection* kept,
                         const std::shared_ptr<KWXPCServiceRequest>& request, std::vector<double>& latencies) {
  const auto start = Clock::now();
  std::shared_ptr<KWXPCClientServiceConnection> own;
  if (!kept) own = openConnection(d.port);
  if (!paste(kept ? *kept : *own, request)) return "paste failed";
  latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  if (own) closeConnection(own);
  return d.takePasteEvents();
}

// A kept connection whose update check has finished, and whose first paste
// (the agent's first too, maybe) is behind it.
std::shared_ptr<KWXPCClientServiceConnection> warmConnection(Desktop& d, std::string& error) {
  const auto checks = d.updateChecks();
  auto connection = openConnection(d.port);
  std::vector<double> ignored;
  error = d.awaitUpdateChecks(checks, 1);
  if (error.empty()) error = pasteChecked(d, connection.get(), pasteRequest(), ignored);
  return connection;
}

// The figures of this run that later ones are compared with.
struct Figures {
  double xdotoolMedian = 0;
  double xdotoolNoDelayMedian = 0;
  double keptMedian = 0;
  double keptCpu = 0;
  double bareStartMedian = 0;
} figures;

// ---- the measurements -------------------------------------------------------

// `xdotool` with arguments, from its start until it has ended; its median
// goes to figure.
void BM_XdotoolKeyControlV(benchmark::State& state, std::vector<std::string> arguments, double* figure) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  auto environment = baseEnvironment();
  environment["DISPLAY"] = d.server.display();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    Child xdotool("xdotool", arguments, environment, true);
    if (xdotool.wait() != 0) return state.SkipWithError("xdotool failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (auto error = d.takePasteEvents(); !error.empty()) return state.SkipWithError(error.c_str());
  }
  reportLatencies(state, latencies, *figure);
}

void BM_PasteKeptConnection(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  std::string error;
  auto connection = warmConnection(d, error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  auto request = pasteRequest();
  std::vector<double> latencies;
  const double before = cpuMicroseconds(d.agent->pid());
  for (auto _ : state) {
    if (error = pasteChecked(d, connection.get(), request, latencies); !error.empty()) {
      return state.SkipWithError(error.c_str());
    }
  }
  const double after = cpuMicroseconds(d.agent->pid());
  if (before < 0 || after < 0) return state.SkipWithError("the agent's CPU time cannot be read");
  figures.keptCpu = (after - before) / static_cast<double>(state.iterations());
  state.counters["agent_cpu_us_per_request"] = figures.keptCpu;
  reportLatencies(state, latencies, figures.keptMedian);
  if (figures.keptMedian > 0 && figures.xdotoolMedian > 0) {
    state.counters["times_faster_than_xdotool"] = figures.xdotoolMedian / figures.keptMedian;
  }
  if (figures.keptMedian > 0 && figures.xdotoolNoDelayMedian > 0) {
    state.counters["times_faster_than_xdotool_delay0"] = figures.xdotoolNoDelayMedian / figures.keptMedian;
  }
  closeConnection(connection);
}

// count pastes over kept, or over a new connection each; cpuPerPaste is the
// agent's CPU for each, counted (for new connections) once every update
// check they started has finished. Answers what went wrong, empty when
// nothing did.
std::string pasteBatch(Desktop& d, KWXPCClientServiceConnection* kept, std::size_t count,
                       std::vector<double>& latencies, double& cpuPerPaste) {
  const auto request = pasteRequest();
  const auto checks = d.updateChecks();
  const double before = cpuMicroseconds(d.agent->pid());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto error = pasteChecked(d, kept, request, latencies); !error.empty()) return error;
  }
  if (!kept) {
    if (auto error = d.awaitUpdateChecks(checks, count); !error.empty()) return error;
  }
  const double after = cpuMicroseconds(d.agent->pid());
  if (before < 0 || after < 0) return "the agent's CPU time cannot be read";
  cpuPerPaste = (after - before) / static_cast<double>(count);
  return {};
}

void BM_PasteNewConnection(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  const auto request = pasteRequest();
  std::vector<double> latencies;
  const auto checks = d.updateChecks();
  const double before = cpuMicroseconds(d.agent->pid());
  for (auto _ : state) {
    if (auto error = pasteChecked(d, nullptr, request, latencies); !error.empty()) {
      return state.SkipWithError(error.c_str());
    }
  }
  if (auto error = d.awaitUpdateChecks(checks, state.iterations()); !error.empty()) {
    return state.SkipWithError(error.c_str());
  }
  const double after = cpuMicroseconds(d.agent->pid());
  if (before < 0 || after < 0) return state.SkipWithError("the agent's CPU time cannot be read");
  const double cpu = (after - before) / static_cast<double>(state.iterations());
  state.counters["agent_cpu_us_per_connect_and_request"] = cpu;
  double medianMicroseconds = 0;
  reportLatencies(state, latencies, medianMicroseconds);
  if (figures.keptCpu > 0) state.counters["agent_cpu_vs_kept_connection"] = cpu / figures.keptCpu;
}

// Rounds of a batch of pastes over a kept connection and a batch over new
// connections, one after the other, so that the two of a round meet the
// same load on the machine. The figure is the median of the rounds' ratios
// of the agent's CPU per connect plus request to its CPU per kept request.
void BM_AgentCpuNewVsKeptRounds(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) return state.SkipWithError("no Xvfb, window or agent");
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::string error;
  auto kept = warmConnection(d, error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  std::vector<double> latencies;  // not reported: the rows above give them
  std::vector<double> keptCpu;
  std::vector<double> newCpu;
  std::vector<double> ratios;
  for (auto _ : state) {
    double keptCost = 0;
    double newCost = 0;
    if (error = pasteBatch(d, kept.get(), batch, latencies, keptCost); error.empty()) {
      error = pasteBatch(d, nullptr, batch, latencies, newCost);
    }
    if (!error.empty()) return state.SkipWithError(error.c_str());
    keptCpu.push_back(keptCost);
    newCpu.push_back(newCost);
    ratios.push_back(newCost / keptCost);
  }
  state.counters["agent_cpu_us_per_request"] = median(keptCpu);
  state.counters["agent_cpu_us_per_connect_and_request"] = median(newCpu);
  state.counters["agent_cpu_vs_kept_connection"] = median(ratios);
  state.counters["lowest_ratio"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["highest_ratio"] = *std::max_element(ratios.begin(), ratios.end());
  closeConnection(kept);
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

// Fixed counts, so that ratios come from the same amounts in every run.
// The first xdotool row is the command as a script would write it, with its
// default 12 ms between key events (four sleeps of 6 ms in all); the second
// sets no delay and does the same work.
BENCHMARK_CAPTURE(BM_XdotoolKeyControlV, default_delay, std::vector<std::string>{"key", "ctrl+v"},
                  &figures.xdotoolMedian)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_XdotoolKeyControlV, delay_0, std::vector<std::string>{"key", "--delay", "0", "ctrl+v"},
                  &figures.xdotoolNoDelayMedian)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PasteKeptConnection)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PasteNewConnection)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentCpuNewVsKeptRounds)
    ->ArgName("batch")
    ->Arg(300)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ColdStartBareListener)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ColdStartAgent)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
