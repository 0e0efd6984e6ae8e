#include "platform/PeerOwner.h"
#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "SocketDiagnostics.h"

#include "platform/testing/ForeignConnection.h"
#include "platform/testing/RawSocket.h"

namespace {

using platform::PeerOwnerLookup;
using platform::testing::ForeignConnection;
using platform::testing::RawListener;
using platform::testing::RawSocket;

constexpr unsigned kNobody = 65534;

struct LookupCase {
  const char* name;
  PeerOwnerLookup lookup;
  bool ipv6;
};

class PeerOwnerTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  // Has to match the family the listener was opened with, since both are chosen from the same ipv6
  // flag.
  const char* address() const { return GetParam().ipv6 ? "::1" : "127.0.0.1"; }
};

TEST_P(PeerOwnerTest, OwnConnectionBelongsToThisUser) {
  RawListener listener(GetParam().ipv6);
  RawSocket client = RawSocket::connectTo(address(), listener.port());
  ASSERT_TRUE(client.valid());
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value());

  EXPECT_EQ(platform::connectedPeerOwner(server->fd(), GetParam().lookup),
            platform::realUserIdentifier());
}

TEST_P(PeerOwnerTest, ConnectionOfAnotherUserIsTheirs) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  RawListener listener(GetParam().ipv6);
  ForeignConnection foreign(address(), listener.port(), kNobody);
  ASSERT_TRUE(foreign.connected());
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(platform::peerAddressOfSocket(server->fd()).port(), foreign.localPort());

  EXPECT_EQ(platform::connectedPeerOwner(server->fd(), GetParam().lookup), kNobody);
}

TEST_P(PeerOwnerTest, ConnectionClosedByItsProgramHasNoOwner) {
  // The kernel keeps the closed end for a while and reports user 0 for it;
  // for a root server that must not read as "ours".
  RawListener listener(GetParam().ipv6);
  RawSocket client = RawSocket::connectTo(address(), listener.port());
  ASSERT_TRUE(client.valid());
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value());
  // Only the client end is closed. The server's descriptor stays open and still has a peer address
  // to look up, but no program holds that peer any more.
  client.close();

  EXPECT_EQ(platform::connectedPeerOwner(server->fd(), GetParam().lookup), std::nullopt);
}

TEST_P(PeerOwnerTest, AddressPairWithoutSocketHasNoOwner) {
  RawListener listener(GetParam().ipv6);
  RawSocket client = RawSocket::connectTo(address(), listener.port());
  ASSERT_TRUE(client.valid());
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value());
  platform::SocketAddress family = platform::SocketAddress::loopback(
      GetParam().ipv6 ? platform::SocketFamily::IPv6 : platform::SocketFamily::IPv4, 1);
  platform::SocketAddress serverEnd = platform::localAddressOfSocket(server->fd());

  // A port nobody connected from, and no address at all.
  EXPECT_EQ(platform::tcpSocketOwner(family, serverEnd, GetParam().lookup), std::nullopt);
  EXPECT_EQ(platform::tcpSocketOwner(platform::SocketAddress(), serverEnd, GetParam().lookup),
            std::nullopt);
}

// Three lookups times two families give six runs of each test. The last argument names them, as in
// Lookups/PeerOwnerTest.OwnConnectionBelongsToThisUser/TablesIPv6; gtest needs these names to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lookups, PeerOwnerTest,
    ::testing::Values(LookupCase{"DiagnosticsIPv4", PeerOwnerLookup::SocketDiagnostics, false},
                      LookupCase{"DiagnosticsIPv6", PeerOwnerLookup::SocketDiagnostics, true},
                      LookupCase{"TablesIPv4", PeerOwnerLookup::ProcNetTables, false},
                      LookupCase{"TablesIPv6", PeerOwnerLookup::ProcNetTables, true},
                      LookupCase{"AutomaticIPv4", PeerOwnerLookup::Automatic, false},
                      LookupCase{"AutomaticIPv6", PeerOwnerLookup::Automatic, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerOwnerMapped, IPv6ClientOfTheIPv4ListenerIsFoundInEveryLookup) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  RawListener listener(false);
  ForeignConnection foreign("::ffff:127.0.0.1", listener.port(), kNobody);
  ASSERT_TRUE(foreign.connected());
  auto server = listener.accept();
  ASSERT_TRUE(server.has_value());

  for (auto lookup : {PeerOwnerLookup::SocketDiagnostics, PeerOwnerLookup::ProcNetTables,
                      PeerOwnerLookup::Automatic}) {
    EXPECT_EQ(platform::connectedPeerOwner(server->fd(), lookup), kNobody)
        << static_cast<int>(lookup);
  }
}

// An exact lookup answers ENOENT alike for "no such socket" and for "no
// handler", and Automatic must read the tables only for the second. The
// probe is asked here about handlers this kernel really lacks: none lists
// ICMP sockets, and no family handler exists for AppleTalk.
TEST(PeerOwnerDiagnostics, ProbeTellsAMissingHandlerFromOneThatFoundNothing) {
  using platform::socket_diagnostics::Handler;
  struct Case {
    const char* name;
    int family;
    int protocol;
    Handler expected;
  };
  for (const Case& c : {Case{"TCP over IPv4", AF_INET, IPPROTO_TCP, Handler::Present},
                        Case{"TCP over IPv6", AF_INET6, IPPROTO_TCP, Handler::Present},
                        Case{"no protocol handler", AF_INET, IPPROTO_ICMP, Handler::Missing},
                        Case{"no family handler", AF_APPLETALK, IPPROTO_TCP, Handler::Missing}}) {
    EXPECT_EQ(platform::socket_diagnostics::probeHandler(c.family, c.protocol), c.expected)
        << c.name;
  }
}

TEST(PeerOwnerAddress, DescribesBothFamilies) {
  EXPECT_EQ(platform::describeSocketAddress(
                platform::SocketAddress::loopback(platform::SocketFamily::IPv4, 51879)),
            "127.0.0.1:51879");
  EXPECT_EQ(platform::describeSocketAddress(
                platform::SocketAddress::loopback(platform::SocketFamily::IPv6, 80)),
            "[::1]:80");
  // An address without a family has no host or port to print and gets a fixed word instead.
  EXPECT_EQ(platform::describeSocketAddress(platform::SocketAddress()), "unknown");
}

}  // namespace
