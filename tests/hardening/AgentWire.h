// Test helper: the agent's wire protocol spoken by hand over a blocking
// loopback socket, so that tests can send exact (and hostile) bytes and read
// each framed JSON answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/RawSocket.h"

namespace relay::testing {

class AgentProcess;

using platform::testing::Bytes;

// A frame header announcing length payload bytes, with the given magic.
Bytes frameHeader(std::uint64_t length, std::uint16_t magic = 0xABBA);
Bytes frameOf(std::string_view payload);

// The JSON text of a request to the agent's provider.
std::string requestText(std::uint64_t messageIdentifier, const std::string& operation,
                        const nlohmann::json& userData = nullptr);

class WireClient {
 public:
  explicit WireClient(std::uint16_t port, const std::string& address = "127.0.0.1");

  bool connected() const { return socket_.valid(); }
  bool send(const Bytes& bytes) { return socket_.writeAll(bytes); }
  bool sendFrame(std::string_view payload) { return socket_.writeAll(frameOf(payload)); }
  bool sendRequest(std::uint64_t messageIdentifier, const std::string& operation,
                   const nlohmann::json& userData = nullptr) {
    return sendFrame(requestText(messageIdentifier, operation, userData));
  }
  // The next message, or none when none came whole before the time-out or
  // the connection ended (or its payload was not JSON).
  std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the agent closes the connection before the time-out.
  bool closedByAgent(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return socket_.waitForEnd(timeout);
  }
  void close() { socket_.close(); }
  platform::testing::RawSocket& socket() { return socket_; }

 private:
  platform::testing::RawSocket socket_;
};

// Sends an "api_version" request on the client and answers whether the
// agent's answer to it came back (with its version, matched by number).
bool answersApiVersion(WireClient& client, std::uint64_t messageIdentifier,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What /proc says about a process right now.
struct ProcessFigures {
  long threads = -1;
  long descriptors = -1;
  long residentKiB = -1;
  long virtualKiB = -1;
  long peakResidentKiB = -1;
};
ProcessFigures processFigures(int pid);
// The agent's figures at idle, once it has served a first connection (the
// update check on connect starts its queues' threads once) and settled.
// Fails the test when that connection is not served.
ProcessFigures idleFigures(AgentProcess& agent, std::uint16_t port);
// The figures once threads and descriptors have stayed the same for a
// second (sampled every 100 ms), at most after the time-out.
ProcessFigures settledFigures(int pid, std::chrono::seconds timeout = std::chrono::seconds(30));
// A descriptor limit under which the settled process can open exactly one
// more descriptor: the second lowest number it has free. Its count of
// descriptors plus one is not that when one of them has a number beyond the
// count, as one opened while many others were open keeps its number.
long descriptorLimitLeavingOneFree(int pid);
// Waits until the process has no more threads and descriptors than at idle
// (fewer is fine: threads that idle work had started may end; more is what
// a leak looks like); seen holds the last figures read.
bool backToIdle(int pid, const ProcessFigures& idle, std::chrono::seconds timeout,
                ProcessFigures& seen);
// backToIdle as an assertion whose failure tells both figures.
::testing::AssertionResult returnsToIdle(int pid, const ProcessFigures& idle,
                                         std::chrono::seconds timeout);

}  // namespace relay::testing
