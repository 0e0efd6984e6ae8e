// The listener on real loopback sockets: accepting, the start failures and
// what they leave behind.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DataConnectionTesting.h"
#include "KWXPC/KWXPCConnectionListener.h"
#include "KWXPC/KWXPCErrors.h"
#include "TransportTesting.h"
#include "platform/RunLoop.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/SocketFaults.h"

namespace {

using platform::testing::RawListener;
using platform::testing::RawSocket;
using transport_testing::spinUntil;

// Holds a share of each accepted connection, so that it outlives the callback and a test can set a
// delegate and start it later.
struct AcceptRecorder : KWXPCConnectionListenerDelegate {
  std::vector<std::shared_ptr<KWXPCServerConnection>> accepted;
  void listenerDidAcceptConnection(KWXPCConnectionListener&,
                                   const std::shared_ptr<KWXPCServerConnection>& connection) override {
    accepted.push_back(connection);
  }
};

// Owns the recorder together with the listener, so the recorder lives as long as the test whether
// or not the listener keeps a share of it.
struct ListenerFixture {
  KWXPCConnectionListener listener;
  std::shared_ptr<AcceptRecorder> recorder = std::make_shared<AcceptRecorder>();
  ListenerFixture() { listener.setDelegate(recorder); }
};

// Tries both address families, because the listener has one socket for each and either could be
// left open alone. A refused connection gives an invalid socket.
void expectNobodyListens(std::uint16_t port) {
  EXPECT_FALSE(RawSocket::connectTo("127.0.0.1", port).valid()) << "IPv4 port " << port << " still listens";
  EXPECT_FALSE(RawSocket::connectTo("::1", port).valid()) << "IPv6 port " << port << " still listens";
}

TEST(KWXPCConnectionListenerTest, AcceptsOnBothLoopbackAddressesAtOnePort) {
  // The lines expected below are logged at debug level.
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  ListenerFixture fixture;
  platform::Error error;
  // Port 0 lets the system pick a free port, so tests do not collide over a fixed number. The port
  // must then be read back.
  ASSERT_TRUE(fixture.listener.startListeningOnPort(0, &error));
  const std::uint16_t port = fixture.listener.port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(fixture.listener.isListening());
  // The IPv6 socket has to use the number the IPv4 socket was given; two independent requests for
  // port 0 would give different ones.
  EXPECT_EQ(fixture.listener.IPv6Socket()->localPort(), port);
  EXPECT_TRUE(log.contains("[Debug] KWXPCConnectionListener: Listen on port: " + std::to_string(port)));

  // Both connects succeed before the listener has accepted anything, since the system completes
  // them for a listening socket. The accept callbacks run once the main run loop turns in
  // spinUntil.
  auto overIPv4 = RawSocket::connectTo("127.0.0.1", port);
  auto overIPv6 = RawSocket::connectTo("::1", port);
  ASSERT_TRUE(overIPv4.valid());
  ASSERT_TRUE(overIPv6.valid());
  ASSERT_TRUE(spinUntil([&] { return fixture.recorder->accepted.size() == 2; }));
  EXPECT_TRUE(log.contains("[Debug] KWXPCConnectionListener: Will accept connection"));

  // Each accepted socket is a working server connection of its own.
  auto connection = fixture.recorder->accepted[0];
  EXPECT_NE(connection, fixture.recorder->accepted[1]);
  auto delegate = std::make_shared<transport_testing::ConnectionRecorder>();
  connection->setDelegate(delegate);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return delegate->has("start"); }));
  ASSERT_TRUE(overIPv4.writeAll(platform::testing::frame(R"({"MsgVersion":"1.0","MsgId":7,"MsgType":"Request"})")));
  ASSERT_TRUE(spinUntil([&] { return delegate->has("message 7"); }));

  // Stopping leaves accepted connections alone.
  fixture.listener.stopListening();
  expectNobodyListens(port);
  EXPECT_TRUE(connection->isConnectionOpen());
  connection->stop();
  // The stop event alone does not show that the connection's thread has ended, so both are awaited
  // before the test lets go of its objects.
  ASSERT_TRUE(spinUntil([&] { return delegate->has("stop") && !connection->hasThread(); }));
  EXPECT_TRUE(overIPv4.waitForEnd());
}

// A listener at a port below the range the system takes ports of outgoing
// connections from, so that no connection made meanwhile (other tests run
// beside this one) takes the port once it is freed.
std::unique_ptr<RawListener> listenerBelowOutgoingPorts(bool ipv6) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(std::max(1024, low - 10000), std::max(1025, low - 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto listener = std::make_unique<RawListener>(ipv6, ports(random));
    if (listener->port() != 0) return listener;
  }
  return std::make_unique<RawListener>(ipv6);
}

TEST(KWXPCConnectionListenerTest, BindFailuresLeaveNothingListening) {
  struct Case {
    const char* name;
    bool holdIPv6;
    std::int64_t code;
    const char* description;
    bool logged;
  };
  const Case cases[] = {
      {"IPv4 port taken", false, KWXPCErrorIPv4BindFailed, "Failed to bind IPv4 socket", true},
      {"IPv6 port taken", true, KWXPCErrorIPv6BindFailed, "Failed to bind IPv6 socket", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    platform::testing::LogCapture log;
    auto holder = listenerBelowOutgoingPorts(testCase.holdIPv6);
    const int port = holder->port();
    ASSERT_NE(port, 0);

    ListenerFixture fixture;
    platform::Error error;
    EXPECT_FALSE(fixture.listener.startListeningOnPort(static_cast<std::uint16_t>(port), &error));
    EXPECT_EQ(error.domain(), "KWXPCErrorDomain");
    EXPECT_EQ(error.code(), testCase.code);
    EXPECT_EQ(error.localizedDescription(), testCase.description);
    EXPECT_EQ(error.userInfo()["CFSocketError"], -1);
    EXPECT_EQ(log.contains("[**Error**] KWXPCConnectionListener: Cant bind IPv4 socket"), testCase.logged);
    EXPECT_FALSE(fixture.listener.isListening());
    EXPECT_EQ(fixture.listener.IPv4Socket(), nullptr);
    EXPECT_EQ(fixture.listener.IPv6Socket(), nullptr);
    holder.reset();
    expectNobodyListens(static_cast<std::uint16_t>(port));

    // Once the port is free, the same listener starts.
    EXPECT_TRUE(fixture.listener.startListeningOnPort(static_cast<std::uint16_t>(port), &error));
    EXPECT_EQ(fixture.listener.port(), port);
    EXPECT_TRUE(RawSocket::connectTo("127.0.0.1", port).valid());
  }
}

TEST(KWXPCConnectionListenerTest, SocketsThatCannotBeCreatedFailWithoutLeaking) {
  // Two failures: neither socket; one failure: the IPv4 socket fails and
  // the IPv6 one is made, and must not be kept.
  for (int failures : {2, 1}) {
    SCOPED_TRACE(failures == 2 ? "no socket" : "only the IPv6 socket");
    platform::testing::LogCapture log;
    ListenerFixture fixture;
    platform::Error error;
    // The system hands out the lowest free descriptor, so a socket that was kept would move this
    // number up.
    const int firstFree = platform::testing::lowestFreeDescriptor();
    {
      // The faults last for this block only, so the checks after it run with socket creation
      // working again.
      platform::testing::SocketCreationFailures faults(failures);
      EXPECT_FALSE(fixture.listener.startListeningOnPort(0, &error));
    }
    EXPECT_EQ(error.code(), KWXPCErrorSocketCreationFailed);
    EXPECT_EQ(error.localizedDescription(), "Failed to create socket");
    EXPECT_TRUE(log.contains("[**Error**] KWXPCConnectionListener: Failed to create sockets"));
    EXPECT_FALSE(fixture.listener.isListening());
    EXPECT_EQ(platform::testing::lowestFreeDescriptor(), firstFree) << "a created socket was kept";
  }
}

// Sockets that their run loop cannot watch would never accept: the start
// fails and says why. The loop here is a new thread's, whose reactor opens
// its own descriptors at the first watch, and the sockets take the last two
// the process has.
TEST(KWXPCConnectionListenerTest, SocketsTheRunLoopCannotWatchFailTheStart) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan, built in with ASan here, tests memory through a pipe of its own
  // when it first checks an object's type: with no descriptor left that
  // fails, and it reports a valid object as having a bad vptr.
  GTEST_SKIP() << "UBSan needs descriptors of its own while none are left";
#endif
  platform::testing::LogCapture log;
  const int firstFree = platform::testing::lowestFreeDescriptor();
  bool exhausted = false;
  bool started = true;
  bool listening = true;
  bool startedLater = false;
  platform::Error error;
  std::thread([&] {
    platform::RunLoop::current();
    KWXPCConnectionListener listener;
    {
      platform::testing::DescriptorsUsedUp usedUp(2);
      exhausted = usedUp.valid();
      started = listener.startListeningOnPort(0, &error);
    }
    listening = listener.isListening() || listener.IPv4Socket() || listener.IPv6Socket();
    // With descriptors to spare the same listener starts on the same loop.
    startedLater = listener.startListeningOnPort(0);
  }).join();
  ASSERT_TRUE(exhausted);
  EXPECT_FALSE(started);
  EXPECT_EQ(error.domain(), KWXPCErrorDomain);
  EXPECT_EQ(error.code(), KWXPCErrorSocketCreationFailed);
  ASSERT_NE(error.underlyingError(), nullptr);
  EXPECT_EQ(error.underlyingError()->code(), EMFILE);
  EXPECT_FALSE(listening);
  EXPECT_TRUE(startedLater);
  EXPECT_EQ(platform::testing::lowestFreeDescriptor(), firstFree) << "a socket was kept";
}

// Moves this process into a network namespace of its own (in a user
// namespace of its own unless it is root), with lo up and IPv6 turned off
// on it, as on a host booted without IPv6 on its loopback.
bool enterNetworkWithoutIPv6() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
  off << "1";
  off.flush();
  return up && off.good();
}

// What goes wrong in a listener started without IPv6 (empty when nothing).
std::string listenWithoutIPv6() {
  if (!enterNetworkWithoutIPv6()) return "the namespace could not be set up";
  transport_testing::LogLevel level(KWXPCLogLevelWarning);
  platform::testing::LogCapture log;
  ListenerFixture fixture;
  platform::Error error;
  if (!fixture.listener.startListeningOnPort(0, &error)) return "no start: " + error.description();
  std::string wrong;
  if (!fixture.listener.isListening()) wrong += "not listening; ";
  if (fixture.listener.IPv6Socket()) wrong += "an IPv6 socket; ";
  if (!log.contains("[*Warning*] KWXPCConnectionListener: IPv6 loopback is not available; "
                    "listening on IPv4 only")) {
    wrong += "no warning; ";
  }
  auto client = RawSocket::connectTo("127.0.0.1", fixture.listener.port());
  if (!client.valid() || !spinUntil([&] { return fixture.recorder->accepted.size() == 1; })) {
    wrong += "IPv4 is not served; ";
  }
  return wrong;
}

TEST(KWXPCConnectionListenerTest, AHostWithoutIPv6LoopbackIsServedOnIPv4Alone) {
  // Whether this machine lets a process make such a namespace at all.
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(enterNetworkWithoutIPv6() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no network namespace of our own can be made here";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = listenWithoutIPv6();
        std::fputs(wrong.c_str(), stderr);
        ::_exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KWXPCConnectionListenerTest, StartingTwiceAndStoppingWhenIdleChangeNothing) {
  // At debug level an idle stop would show even its least important lines, so the empty log means
  // more.
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  ListenerFixture fixture;
  fixture.listener.stopListening();
  EXPECT_TRUE(log.lines().empty()) << "stopping an idle listener logs nothing";

  ASSERT_TRUE(fixture.listener.startListeningOnPort(0));
  const auto port = fixture.listener.port();
  const auto socket = fixture.listener.IPv4Socket();
  // A marker value: starting a listener that already listens returns false but leaves the error as
  // it was. Callers cannot count on the error being set each time the result is false.
  platform::Error untouched("Untouched", 1);
  EXPECT_FALSE(fixture.listener.startListeningOnPort(0, &untouched));
  EXPECT_EQ(untouched, platform::Error("Untouched", 1));
  EXPECT_EQ(fixture.listener.port(), port);
  // The same socket object, so the second call did not close and reopen the port.
  EXPECT_EQ(fixture.listener.IPv4Socket(), socket);
  EXPECT_TRUE(RawSocket::connectTo("127.0.0.1", port).valid());
}

TEST(KWXPCConnectionListenerDeathTest, OnlyAcceptCallbacksAreServed) {
  // This style runs the death test in a freshly executed process, which suits a program where
  // other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KWXPCConnectionListener listener;
  auto socket = platform::Socket::create(platform::SocketFamily::IPv4, platform::kCFSocketAcceptCallBack,
                                         handleConnect, &listener);
  ASSERT_NE(socket, nullptr);
  int handle = -1;
  // Calls the callback directly with a read event, and the assertion must stop the process before
  // the handle of -1 is used. The pattern leaves the line number open, so edits to the source file
  // do not break it.
  EXPECT_DEATH(handleConnect(*socket, platform::kCFSocketReadCallBack, nullptr, &handle, &listener),
               "KWXPC/KWXPC/KWXPCConnectionListener\\.cpp:[0-9]+: .*handleConnect.*"
               "Assertion `callbackType == kCFSocketAcceptCallBack' failed");
}

}  // namespace
