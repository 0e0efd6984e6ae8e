// Pieces shared by the data-connection tests: a delegate that records what
// it hears, reading frames at the raw end of a connection, and a client
// that connects only when the test lets it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KWXPC/KWXPCClientConnection.h"
#include "KWXPC/KWXPCDataConnection.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"

namespace transport_testing {

struct ConnectionRecorder : KWXPCDataConnectionDelegate {
  // "start", "stop", "fail <domain> <code>", "message <id>", in arrival order.
  std::vector<std::string> events;
  std::vector<std::shared_ptr<KWXPCServiceMessage>> messages;
  std::vector<platform::Error> failures;

  void connectionDidStart(const std::shared_ptr<KWXPCDataConnection>&) override {
    events.push_back("start");
  }
  void connectionDidStop(const std::shared_ptr<KWXPCDataConnection>&) override {
    events.push_back("stop");
  }
  void connectionDidFail(const std::shared_ptr<KWXPCDataConnection>&,
                         const platform::Error& error) override {
    failures.push_back(error);
    events.push_back("fail " + error.domain() + " " + std::to_string(error.code()));
  }
  void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>&,
                                   const std::shared_ptr<KWXPCServiceMessage>& message) override {
    messages.push_back(message);
    events.push_back("message " + std::to_string(message->messageIdentifier()));
  }
  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::size_t count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

// Reads one frame at the raw end and parses its payload as JSON (a
// discarded value when there is no whole frame or no JSON).
inline nlohmann::json readFrame(platform::testing::RawSocket& peer) {
  auto header = peer.readExactly(16);
  if (header.size() != 16 || header[0] != 0xBA || header[1] != 0xAB) return nlohmann::json::value_t::discarded;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | header[8 + i];
  auto payload = peer.readExactly(length);
  if (payload.size() != length) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
}

// readFrame for a peer of a server that runs on the main run loop, which
// must keep turning while the peer waits.
inline nlohmann::json readFrameWhileSpinning(platform::testing::RawSocket& peer) {
  auto frame = std::async(std::launch::async, [&peer] { return readFrame(peer); });
  platform::testing::spinMainRunLoopUntil(
      [&] { return frame.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(20));
  return frame.get();
}

// A client connection whose worker waits for the test before it connects,
// so that what the test sends is sure to be queued while it is starting.
class GatedClientConnection : public KWXPCClientConnection {
 public:
  using KWXPCClientConnection::KWXPCClientConnection;
  std::promise<void> gate;

 protected:
  bool setUp() override {
    gate.get_future().wait();
    return KWXPCClientConnection::setUp();
  }
};

inline std::shared_ptr<KWXPCServiceMessage> requestMessage(const std::string& operation) {
  auto message = std::make_shared<KWXPCServiceMessage>();
  message->setMessageType(KWXPCMessageTypeRequest);
  message->setMessageContent(nlohmann::json{{"ProviderId", "EchoService"},
                                            {"KWXPCOperationIdentifier", operation}});
  return message;
}

}  // namespace transport_testing
