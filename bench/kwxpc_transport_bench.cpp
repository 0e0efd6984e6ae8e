// The messaging transport against its floor, in one run:
//  - the round trip of an "Echo" request from a client service connection to
//    a connection manager in another process, beside a plain blocking TCP
//    ping-pong of the same bytes between two processes, each as it comes and
//    with both processes pinned to one CPU (waking a thread on another CPU
//    costs a virtual machine tens of microseconds, which the pinned run
//    leaves out); the echo's median and CPU time per round trip are also
//    given as ratios to the ping-pong's of the same kind. The ping-pong is
//    blocking send and recv on both sides with one buffer, no poll. As they
//    come, the two processes share a CPU in some runs and not in others, and
//    the figures of the pair change by several times with that: the pinned
//    pairs are the ones to compare runs by;
//  - the same pinned pair with every thread of both processes in the batch
//    scheduling class, which the kernel never lets preempt a running thread
//    when it wakes. On one CPU a woken thread otherwise runs at once, while
//    the thread that woke it still has work left (a lock to let go, its own
//    wait to start), so each hand-off can cost two switches more. This run
//    shows the echo at its own number of thread hand-offs, six per round
//    trip against the ping-pong's two;
//  - requests per second with 1, 8 and 64 concurrent clients;
//  - the resident memory a server spends per idle connection;
//  - a message's JSON on each side of one echo request: written (the request
//    turned into its frame's text) and read (the text turned into the
//    request a provider gets), beside nlohmann's own dump and parse of the
//    same message text.
//
// The program is its own peer: started with --echo-server or
// --pingpong-server it serves instead of measuring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KWXPC/KWXPCClientServiceConnection.h"
#include "KWXPC/KWXPCConnectionManager.h"
#include "KWXPC/KWXPCEchoServiceProvider.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCStream.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "platform/testing/RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<KWXPCServiceRequest> echoRequest() {
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier("EchoService");
  request->setOperationIdentifier("Echo");
  request->setUserData("ping");
  return request;
}

// The bytes a client writes for one echo request: its frame.
std::size_t echoRequestFrameSize() {
  // Built from the same request that the echo benchmarks send, so that the ping-pong floor moves a
  // payload of comparable size.
  auto message = KWXPCDataConnection::createMessageWithRequest(*echoRequest());
  message->setMessageIdentifier(1);
  return KWXPCFrameHeaderLength + message->JSONData()->size();
}

// ---- pinning ------------------------------------------------------------------

// The CPU pinned runs use: the first this process may run on.
int pinnedCpu() {
  static const int cpu = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &allowed)) return i;
    }
    return 0;
  }();
  return cpu;
}

// Sets every thread of this process to the mask; threads started later
// inherit it from the thread that starts them.
void setProcessAffinity(const cpu_set_t& mask) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ::sched_setaffinity(std::stoi(task.path().filename()), sizeof mask, &mask);
  }
}

// Puts every thread of this process in a scheduling class (SCHED_OTHER or
// SCHED_BATCH); threads started later inherit it too.
void setProcessPolicy(int policy) {
  const sched_param none{};
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ::sched_setscheduler(std::stoi(task.path().filename()), policy, &none);
  }
}

// Where a round trip's two processes run.
enum Placement : int {
  kAsItComes,
  kPinned,       // both on one CPU
  kPinnedBatch,  // both on one CPU, no thread preempted by one it wakes
};

// Pins this process to one CPU while alive, then restores what it was.
class PinnedProcess {
 public:
  explicit PinnedProcess(Placement placement) : placement_(placement) {
    if (placement_ == kAsItComes) return;
    ::sched_getaffinity(0, sizeof previous_, &previous_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(pinnedCpu(), &one);
    setProcessAffinity(one);
    if (placement_ == kPinnedBatch) setProcessPolicy(SCHED_BATCH);
  }
  ~PinnedProcess() {
    if (placement_ == kAsItComes) return;
    if (placement_ == kPinnedBatch) setProcessPolicy(SCHED_OTHER);
    setProcessAffinity(previous_);
  }

 private:
  Placement placement_;
  cpu_set_t previous_;
};

// The floor's figures of this run, which the echo's are compared with.
struct Floor {
  double medianMicroseconds = 0;
  double cpuMicroseconds = 0;
};
Floor floors[3];  // by Placement

// ---- the peers ----------------------------------------------------------------

int runEchoServer() {
  auto manager = KWXPCConnectionManager::make();
  manager->serviceCenter()->registerProvider(std::make_shared<KWXPCEchoServiceProvider>());
  platform::Error error;
  // Port 0 lets the system pick a free port; the PORT line below tells the parent process which
  // one it was.
  if (!manager->startListenOnPort(0, &error)) {
    std::fprintf(stderr, "echo server: %s\n", error.description().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(manager->connectionListener()->port()));
  // Standard output is a pipe here and therefore buffered. Without the flush the line could stay
  // in the buffer while the loop runs, and the waiting Peer would run into its time limit.
  std::fflush(stdout);
  platform::RunLoop::main()->run();
  return 0;
}

// The floor's two ends: blocking send and recv on one buffer, nothing else.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receiveAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t received = ::recv(fd, data, size, 0);
    if (received <= 0) return false;
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int runPingPongServer(std::size_t size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const int peer = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer(size);
  while (receiveAll(peer, buffer.data(), size) && sendAll(peer, buffer.data(), size)) {
  }
  return 0;
}

// A peer process of this program, told by its first output line which port
// it serves.
class Peer {
 public:
  // Starts the program again with the given arguments and blocks until the first full line of its
  // output has arrived. If the start fails or no line comes within 30 seconds, port_ stays 0.
  explicit Peer(std::vector<std::string> arguments) {
    process_.setExecutableURL(platform::executablePath());
    process_.setArguments(std::move(arguments));
    process_.setStandardOutput(platform::Process::Output::pipe);
    process_.setStandardOutputReadabilityHandler([this](std::span<const std::uint8_t> data) {
      // The handler shares output_ with the constructor's wait, so it appends under the mutex.
      // Output can arrive in pieces, which is why the wait looks for the newline and not just for
      // data.
      std::lock_guard lock(mutex_);
      output_.append(data.begin(), data.end());
      changed_.notify_all();
    });
    if (!process_.run()) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return output_.find('\n') != std::string::npos; });
    std::istringstream line(output_);
    std::string word;
    // "PORT 40123" puts "PORT" into word and 40123 into port_.
    line >> word >> port_;
  }
  ~Peer() {
    // The echo server has no end of its own, so it has to be terminated before the wait for its
    // exit.
    if (process_.isRunning()) process_.terminate();
    process_.waitUntilExit();
  }
  int port() const { return port_; }
  int pid() const { return process_.processIdentifier(); }

 private:
  platform::Process process_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  int port_ = 0;
};

Peer& echoServer() {
  // Started on the first call and then shared by the round-trip and throughput benchmarks. Because
  // it isn't a global object, a process that runs as a peer doesn't launch a server of its own.
  static Peer server({"--echo-server"});
  return server;
}

// One "Key: value" entry of /proc/<pid>/status, as a number.
long statusValue(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key must stand at the start of the line and be followed by the colon, so a longer name
    // doesn't match. std::stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120. A missing key or process gives -1.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// What the processes taking part have spent so far: CPU time of all their
// threads, and how often those threads were switched out. On a shared
// machine these per-request costs move far less than wall-clock figures.
struct Spent {
  double cpuMicroseconds = 0;
  double switches = 0;
};

Spent spentBy(int pid) {
  Spent spent;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() > 12) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The list starts at the third field of the stat line, the process state, so indexes 11 and 12
    // are fields 14 and 15: user and system time in clock ticks. At 100 ticks per second, 7 ticks
    // are 70,000 microseconds.
    spent.cpuMicroseconds = (std::stod(values[11]) + std::stod(values[12])) * 1e6 / ticks;
  }
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Matches both the voluntary and the nonvoluntary line, so the two counts are added up, for
      // each thread listed at this moment.
      if (line.find("ctxt_switches:") != std::string::npos) spent.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return spent;
}

Spent spentByBoth(int serverPid) {
  Spent client = spentBy(::getpid());
  Spent server = spentBy(serverPid);
  return {client.cpuMicroseconds + server.cpuMicroseconds, client.switches + server.switches};
}

// Answers the CPU time per request.
double reportSpent(benchmark::State& state, const Spent& before, const Spent& after, double requests) {
  if (requests <= 0) return 0;
  const double cpu = (after.cpuMicroseconds - before.cpuMicroseconds) / requests;
  state.counters["cpu_us_per_request"] = cpu;
  state.counters["switches_per_request"] = (after.switches - before.switches) / requests;
  return cpu;
}

// Turns the main run loop while waiting, so that events handled there can make the condition true.
// Each turn is limited to 100 ms, so a change that doesn't wake the loop is still noticed. The
// function also returns when the time is up, without telling the caller which of the two happened.
void spinUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = Clock::now() + timeout;
  while (!condition() && Clock::now() < deadline) {
    platform::RunLoop::main()->runOnce(std::chrono::milliseconds(100));
  }
}

// Answers the median.
double reportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return 0;
  std::sort(microseconds.begin(), microseconds.end());
  const double median = microseconds[microseconds.size() / 2];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
  return median;
}

std::vector<std::shared_ptr<KWXPCClientServiceConnection>> openClients(int count, int port) {
  std::vector<std::shared_ptr<KWXPCClientServiceConnection>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port));
    // All clients are started before the wait begins, so their connections are set up side by side
    // and not one after another.
    clients.back()->start();
  }
  spinUntil([&] {
    return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->isConnectionOpen() && !c->isStarting(); });
  });
  return clients;
}

void closeClients(std::vector<std::shared_ptr<KWXPCClientServiceConnection>>& clients) {
  // Stops every client first and then waits for their connection threads to go away, so that they
  // don't add to the load of the next measurement. The references are dropped only after that
  // wait.
  for (auto& client : clients) client->stop();
  spinUntil([&] {
    return std::none_of(clients.begin(), clients.end(), [](auto& c) { return c->dataConnection()->hasThread(); });
  });
  clients.clear();
}

// ---- the measurements -------------------------------------------------------

// The peers' arguments for a run placed as this process is.
std::vector<std::string> peerArguments(std::vector<std::string> arguments, Placement placement) {
  if (placement != kAsItComes) {
    arguments.push_back("--cpu");
    arguments.push_back(std::to_string(pinnedCpu()));
  }
  if (placement == kPinnedBatch) arguments.push_back("--batch");
  return arguments;
}

Placement pinnedOrNot(const benchmark::State& state) { return state.range(0) != 0 ? kPinned : kAsItComes; }

void pingPongFloor(benchmark::State& state, Placement placement) {
  PinnedProcess pinning(placement);
  const std::size_t size = echoRequestFrameSize();
  Peer server(peerArguments({"--pingpong-server", std::to_string(size)}, placement));
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(server.port());
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    state.SkipWithError("no ping-pong peer");
    return;
  }
  std::vector<char> buffer(size, 'p');
  std::vector<double> latencies;
  const Spent before = spentByBoth(server.pid());
  for (auto _ : state) {
    auto start = Clock::now();
    if (!sendAll(socket, buffer.data(), size) || !receiveAll(socket, buffer.data(), size)) {
      state.SkipWithError("ping-pong peer went away");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Read while the peer still runs: it ends when the socket closes.
  floors[placement].cpuMicroseconds =
      reportSpent(state, before, spentByBoth(server.pid()), static_cast<double>(state.iterations()));
  ::close(socket);
  state.counters["bytes"] = static_cast<double>(size);
  floors[placement].medianMicroseconds = reportLatencies(state, latencies);
}

void BM_PingPongFloor(benchmark::State& state) { pingPongFloor(state, pinnedOrNot(state)); }
void BM_PingPongFloorPinnedBatch(benchmark::State& state) { pingPongFloor(state, kPinnedBatch); }

void echoRoundTrip(benchmark::State& state, Placement placement) {
  PinnedProcess pinning(placement);
  // A pinned run has a server of its own, started as this process is placed.
  std::optional<Peer> pinnedServer;
  if (placement != kAsItComes) pinnedServer.emplace(peerArguments({"--echo-server"}, placement));
  Peer& server = pinnedServer ? *pinnedServer : echoServer();
  auto clients = openClients(1, server.port());
  auto& client = clients.front();
  auto request = echoRequest();
  std::vector<double> latencies;
  const Spent before = spentByBoth(server.pid());
  for (auto _ : state) {
    auto start = Clock::now();
    bool answered = false;
    client->performRequest(request, [&](auto response, auto error) {
      answered = true;
      if (error || !response) state.SkipWithError("echo failed");
    });
    while (!answered) platform::RunLoop::main()->runOnce(std::chrono::seconds(10));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double median = reportLatencies(state, latencies);
  const double cpu =
      reportSpent(state, before, spentByBoth(server.pid()), static_cast<double>(state.iterations()));
  // Against the ping-pong of the same kind, measured before in this run.
  if (floors[placement].medianMicroseconds > 0) {
    state.counters["median_vs_floor"] = median / floors[placement].medianMicroseconds;
  }
  if (floors[placement].cpuMicroseconds > 0) {
    state.counters["cpu_vs_floor"] = cpu / floors[placement].cpuMicroseconds;
  }
  // The batch run also beside the pinned floor as it comes, the one the
  // pinned echo is judged by.
  if (placement == kPinnedBatch && floors[kPinned].cpuMicroseconds > 0) {
    state.counters["cpu_vs_pinned_floor"] = cpu / floors[kPinned].cpuMicroseconds;
  }
  closeClients(clients);
}

void BM_EchoRoundTrip(benchmark::State& state) { echoRoundTrip(state, pinnedOrNot(state)); }
void BM_EchoRoundTripPinnedBatch(benchmark::State& state) { echoRoundTrip(state, kPinnedBatch); }

void BM_EchoRequestsPerSecond(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  constexpr std::size_t kBatch = 5000;
  auto clients = openClients(count, echoServer().port());
  auto request = echoRequest();
  std::size_t failures = 0;
  const Spent before = spentByBoth(echoServer().pid());
  for (auto _ : state) {
    // Closed loop: every client keeps one request outstanding.
    std::size_t issued = 0;
    std::size_t done = 0;
    // A std::function rather than auto, because the body calls itself through the captured
    // reference. With 64 clients the loop below issues 64 requests, and each answer then issues
    // the next one on the same client until 5000 are out.
    std::function<void(std::size_t)> issue = [&](std::size_t index) {
      ++issued;
      // index is copied because the parameter is gone when the answer arrives. The other captures
      // are references to locals, which stay alive since the iteration waits until done reaches
      // kBatch. The counters are plain integers, which relies on the handlers running on the
      // thread that turns the main loop.
      clients[index]->performRequest(request, [&, index](auto response, auto error) {
        ++done;
        // A failed request still counts as done, or the batch would never complete; the failures
        // are reported separately.
        if (error || !response) ++failures;
        if (issued < kBatch) issue(index);
      });
    };
    for (std::size_t index = 0; index < clients.size() && issued < kBatch; ++index) issue(index);
    while (done < kBatch) platform::RunLoop::main()->runOnce(std::chrono::seconds(10));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["failures"] = static_cast<double>(failures);
  reportSpent(state, before, spentByBoth(echoServer().pid()), static_cast<double>(state.iterations() * kBatch));
  closeClients(clients);
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Peer server({"--echo-server"});
    // Read before any client connects, as the baseline for both thread waits below.
    const long threadsBefore = statusValue(server.pid(), "Threads");
    // One round trip first, so that what every server pays once (the first
    // worker's arena, the parser's tables) is not counted per connection.
    {
      auto warm = openClients(1, server.port());
      bool answered = false;
      warm.front()->performRequest(echoRequest(), [&](auto, auto) { answered = true; });
      spinUntil([&] { return answered; });
      closeClients(warm);
    }
    // The server may still be winding down the warm-up connection's thread. Waiting for the count
    // to fall back keeps that thread out of the memory baseline.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (statusValue(server.pid(), "Threads") > threadsBefore && Clock::now() < deadline) {
      platform::RunLoop::main()->runOnce(std::chrono::milliseconds(10));
    }
    const long before = statusValue(server.pid(), "VmRSS");
    state.ResumeTiming();

    // Plain sockets are enough, since the connections stay idle and the memory is read from the
    // server's process, not from this one.
    std::vector<platform::testing::RawSocket> sockets;
    sockets.reserve(count);
    for (int i = 0; i < count; ++i) sockets.push_back(platform::testing::RawSocket::connectTo("127.0.0.1", server.port()));
    // Every connection has its worker once the thread count has grown by one each.
    deadline = Clock::now() + std::chrono::seconds(60);
    while (statusValue(server.pid(), "Threads") < threadsBefore + count && Clock::now() < deadline) {
      platform::RunLoop::main()->runOnce(std::chrono::milliseconds(10));
    }

    state.PauseTiming();
    const long after = statusValue(server.pid(), "VmRSS");
    state.counters["server_threads"] = static_cast<double>(statusValue(server.pid(), "Threads"));
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    // Both readings are in KiB: growth from 8,000 to 20,000 over 1000 connections gives 12 each.
    state.counters["KiB_per_connection"] = static_cast<double>(after - before) / count;
    // Closed while the clock is stopped, so that the time covers opening the connections and not
    // closing them.
    sockets.clear();
    state.ResumeTiming();
  }
}

// ---- JSON --------------------------------------------------------------------

// The text of one echo request as a client writes it.
std::string echoRequestText() {
  auto message = KWXPCDataConnection::createMessageWithRequest(*echoRequest());
  message->setMessageIdentifier(1);
  return *message->JSONData();
}

void BM_MessageWrite(benchmark::State& state) {
  auto request = echoRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto message = KWXPCDataConnection::createMessageWithRequest(*request);
    message->setMessageIdentifier(1);
    auto text = message->JSONData();
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_MessageRead(benchmark::State& state) {
  const std::string text = echoRequestText();
  for (auto _ : state) {
    auto message = KWXPCServiceMessage::fromJSONData(text);
    // As a server connection hands it to the provider.
    static const nlohmann::json none;
    const auto& content = (*message)->messageContent();
    auto request = std::make_shared<KWXPCServiceRequest>(content ? *content : none);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The peers: the same text dumped from and parsed into nlohmann's own value.
void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::json::parse(echoRequestText());
  for (auto _ : state) {
    auto text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = echoRequestText();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text.begin(), text.end());
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_MessageWrite);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_MessageRead);
BENCHMARK(BM_NlohmannParse);

BENCHMARK(BM_PingPongFloor)->ArgName("pinned")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_EchoRoundTrip)->ArgName("pinned")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PingPongFloorPinnedBatch)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_EchoRoundTripPinnedBatch)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_EchoRequestsPerSecond)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IdleConnectionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A peer told to run on one CPU, or in the batch class, sets that before
  // it starts any thread.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--cpu" && i + 1 < argc) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(std::stoi(argv[i + 1]), &one);
      ::sched_setaffinity(0, sizeof one, &one);
    } else if (argument == "--batch") {
      const sched_param none{};
      ::sched_setscheduler(0, SCHED_BATCH, &none);
    }
  }
  if (argc >= 2 && std::string(argv[1]) == "--echo-server") return runEchoServer();
  if (argc >= 3 && std::string(argv[1]) == "--pingpong-server") return runPingPongServer(std::stoul(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
