/*
 * Gives tests a client for the agent's framed JSON messages and a view of its resource use.
 * frameOf() puts a 16-byte header before a payload, and receive() reads that header to learn how
 * much to take from the socket. The process functions sample threads, memory and descriptors from
 * Linux's /proc and poll until the counts hold still. idleFigures() gives the baseline against
 * which returnsToIdle() later compares the same process.
 */
#include "AgentWire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent_support/AgentProcess.h"

namespace relay::testing {

namespace {

// Shifting byte by byte makes the layout independent of the host's byte order: 0xABBA in two bytes
// is stored as BA AB. bytes must already reach offset + size, as nothing is appended, and size is
// at most 8.
void putLittleEndian(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t readLittleEndian(const Bytes& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift; otherwise it would be promoted to int, which is too
  // narrow for the shifts of the upper bytes.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

// The magic takes bytes 0 and 1, the length bytes 8 to 15, and the bytes between stay zero. Both
// values are the caller's, so a header can announce a length other than that of the payload sent.
Bytes frameHeader(std::uint64_t length, std::uint16_t magic) {
  Bytes header(16, 0);
  putLittleEndian(header, 0, magic, 2);
  putLittleEndian(header, 8, length, 8);
  return header;
}

Bytes frameOf(std::string_view payload) {
  Bytes frame = frameHeader(payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::string requestText(std::uint64_t messageIdentifier, const std::string& operation,
                        const nlohmann::json& userData) {
  nlohmann::json content = {{"ProviderId", "helper_service"}, {"KWXPCOperationIdentifier", operation}};
  // A null userData leaves the key out altogether instead of sending null.
  if (!userData.is_null()) content["UserData"] = userData;
  nlohmann::json message = {{"MsgVersion", "1.0"},
                            {"MsgType", "Request"},
                            {"MsgId", messageIdentifier},
                            {"Content", content}};
  return message.dump();
}

WireClient::WireClient(std::uint16_t port, const std::string& address)
    : socket_(platform::testing::RawSocket::connectTo(address, port)) {}

// One deadline covers header and payload: if the header takes 300 ms of 1000, about 700 remain for
// the rest. A short read, another magic and a payload that is not JSON all give nullopt.
std::optional<nlohmann::json> WireClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // The floor of 1 ms keeps the timeout positive once the deadline has passed.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  Bytes header = socket_.readExactly(16, left());
  if (header.size() != 16 || readLittleEndian(header, 0, 2) != 0xABBA) return std::nullopt;
  std::uint64_t length = readLittleEndian(header, 8, 8);
  Bytes payload = socket_.readExactly(length, left());
  if (payload.size() != length) return std::nullopt;
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The first message received decides; others are not waited for. It must be a response to this
// identifier with a string as UserData, and contains() is asked before each key is indexed.
bool answersApiVersion(WireClient& client, std::uint64_t messageIdentifier,
                       std::chrono::milliseconds timeout) {
  if (!client.sendRequest(messageIdentifier, "api_version")) return false;
  auto answer = client.receive(timeout);
  return answer && answer->value("MsgType", "") == "Response" &&
         answer->value("ResponseToMsgId", std::uint64_t(0)) == messageIdentifier &&
         answer->contains("Content") && (*answer)["Content"].contains("UserData") &&
         (*answer)["Content"]["UserData"].is_string();
}

ProcessFigures processFigures(int pid) {
  ProcessFigures figures;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  std::ifstream status(folder / "status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = -1;
    // A line such as "VmRSS: 5120 kB" splits into the label with its colon and the number; the
    // unit stays unread.
    fields >> name >> value;
    if (name == "Threads:") figures.threads = value;
    if (name == "VmRSS:") figures.residentKiB = value;
    if (name == "VmSize:") figures.virtualKiB = value;
    if (name == "VmHWM:") figures.peakResidentKiB = value;
  }
  std::error_code error;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(folder / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  // The count is stored only after a complete listing, since one cut short by an error would look
  // like a real, smaller figure.
  if (!error) figures.descriptors = count;
  return figures;
}

// One request is served first, so that what the agent sets up on first use belongs to the
// baseline. The inner block destroys the client before the wait for the log line, which keeps that
// connection out of the figures.
ProcessFigures idleFigures(AgentProcess& agent, std::uint16_t port) {
  {
    WireClient warmUp(port);
    EXPECT_TRUE(answersApiVersion(warmUp, 1)) << agent.log();
  }
  EXPECT_TRUE(agent.waitForLine("Service connection stopped"));
  return settledFigures(agent.processIdentifier());
}

// Settled means ten samples in a row, 100 ms apart, without a change in threads or descriptors, so
// this takes about a second at best. Memory is not compared. When the timeout ends the loop, the
// last sample is returned all the same.
ProcessFigures settledFigures(int pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessFigures previous = processFigures(pid);
  for (int stable = 0; stable < 10 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcessFigures now = processFigures(pid);
    stable = (now.threads == previous.threads && now.descriptors == previous.descriptors) ? stable + 1 : 0;
    previous = now;
  }
  return previous;
}

// A new descriptor gets the lowest free number, which must be below the limit, so the second free
// number is the limit that leaves one. With 0, 1, 2 and 4 open, the free numbers are 3 and 5: a
// limit of 5 still allows 3 and nothing more. Answers -1 if the listing fails.
long descriptorLimitLeavingOneFree(int pid) {
  settledFigures(pid);
  std::set<long> open;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    open.insert(std::stol(it->path().filename().string()));
  }
  if (error) {
    ADD_FAILURE() << "cannot list the descriptors of process " << pid << ": " << error.message();
    return -1;
  }
  long number = 0;
  for (int seen = 0;; ++number) {
    if (open.count(number) == 0 && ++seen == 2) return number;
  }
}

bool backToIdle(int pid, const ProcessFigures& idle, std::chrono::seconds timeout,
                ProcessFigures& seen) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    seen = processFigures(pid);
    // Figures must be above zero, or a process that has ended could pass as using less than when
    // idle. seen keeps the latest sample even on a timeout, for the caller's message.
    if (seen.threads > 0 && seen.threads <= idle.threads && seen.descriptors > 0 &&
        seen.descriptors <= idle.descriptors) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

::testing::AssertionResult returnsToIdle(int pid, const ProcessFigures& idle,
                                         std::chrono::seconds timeout) {
  ProcessFigures now;
  if (backToIdle(pid, idle, timeout, now)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "idle: " << idle.threads << " threads, " << idle.descriptors << " descriptors; now "
         << now.threads << " threads, " << now.descriptors << " descriptors";
}

}  // namespace relay::testing
