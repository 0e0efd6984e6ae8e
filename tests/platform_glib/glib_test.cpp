// The main run loop inside GLib's main context, and XPC connections over a
// private D-Bus session bus to a service of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/GLibMainLoop.h"
#include "platform/RunLoop.h"
#include "platform/Socket.h"
#include "platform/Stream.h"
#include "platform/XPCConnection.h"
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"

using namespace std::chrono_literals;

namespace {

// The service requests this name on the bus and the client connects to it, so both sides must use
// the same constant.
constexpr const char* kServiceName = "org.relaypaste.test-helper.XPCService";
constexpr const char* kInterface = "org.relaypaste.TestProtocol";
// The three methods that reply share one shape: a failure flag, then an error domain, code and
// description. The note method declares no result. The interface name must match kInterface, which
// the client uses.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.relaypaste.TestProtocol">
    <method name="succeed"><arg type="b" direction="out"/><arg type="s" direction="out"/><arg type="x" direction="out"/><arg type="s" direction="out"/></method>
    <method name="fail"><arg type="b" direction="out"/><arg type="s" direction="out"/><arg type="x" direction="out"/><arg type="s" direction="out"/></method>
    <method name="hang"><arg type="b" direction="out"/><arg type="s" direction="out"/><arg type="x" direction="out"/><arg type="s" direction="out"/></method>
    <method name="note"/>
  </interface>
</node>)xml";

// A service on its own thread and main context, as another process would be.
class TestService {
 public:
  // Returns only after the service thread has requested its bus name, so a test can send at once.
  // The promise lives on this stack, and the wait keeps it alive while the thread uses it.
  TestService() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] { serve(ready); });
    ready.get_future().wait();
  }
  // Quitting lets g_main_loop_run return on the service thread, which then does its own cleanup.
  // The join makes sure that is finished before the members go away.
  ~TestService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Raised on the service thread and polled by the test thread, hence atomic.
  std::atomic<int> notes{0};

 private:
  void serve(std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    // This must come before the object is registered: GDBus delivers method calls in the context
    // that was the thread's default at registration, and only this context is run by the loop
    // below.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestService::handle, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, platform::kXPCServiceObjectPath, node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kServiceName, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // Signalled after the name request has returned, because a message sent earlier could find no
    // owner for the name.
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    // The call left unanswered holds the process's one session-bus
    // connection: kept, it would outlive this bus, and every later test's
    // g_bus_get would be handed it closed.
    if (hanging_) g_object_unref(hanging_);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<TestService*>(data);
    std::string name = method;
    if (name == "succeed") {
      // FALSE marks success and the other fields are fillers. The zero is spelled as gint64
      // because g_variant_new takes variable arguments, and "x" reads 64 bits where a plain 0
      // would pass an int.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(bsxs)", FALSE, "", gint64{0}, ""));
    } else if (name == "fail") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(bsxs)", TRUE, "Test.Domain", gint64{7}, "Nope"));
    } else if (name == "note") {
      ++self->notes;
      // Sending a reply would use up the handler's reference to the invocation. Nothing is sent
      // for a one-way message, so the reference is dropped by hand.
      g_object_unref(invocation);
    } else {
      // "hang": keep the invocation and never answer.
      self->hanging_ = invocation;
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Set in handle and released in serve, both on the service thread, so it needs no lock.
  GDBusMethodInvocation* hanging_ = nullptr;
};

// Turns the asynchronous call into a blocking one, where an empty result means success. The reply
// must arrive on another thread, since this one waits in get. That wait also keeps the captured
// promise alive until the completion has set it.
std::optional<platform::Error> send(platform::XPCConnection& connection, const char* method) {
  std::promise<std::optional<platform::Error>> reply;
  connection.sendMessage(method, [&](std::optional<platform::Error> error) {
    reply.set_value(std::move(error));
  });
  return reply.get_future().get();
}

}  // namespace

TEST(GLibMainLoop, MainQueueBlocksAndDelaysRunInGLibsContextInOrder) {
  platform::attachMainRunLoopToGLib();
  std::vector<int> order;
  // Queued first but delayed, so it must still come after the three blocks that are queued without
  // a delay.
  platform::DispatchQueue::main().asyncAfter(30ms, [&] { order.push_back(4); });
  std::thread other([&] {
    for (int i = 1; i <= 3; ++i) platform::DispatchQueue::main().async([&, i] { order.push_back(i); });
  });
  // After the join all three blocks are queued, and none has run yet because this thread has not
  // iterated the context. The blocks then run on this thread, so the vector needs no lock.
  other.join();
  // Iterating GLib's context directly runs them: the work lives there now.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (order.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  bool cancelledFired = false;
  auto timer = platform::Timer::scheduled(platform::RunLoop::main(), 10ms, false,
                                          [&](platform::Timer&) { cancelledFired = true; });
  timer->invalidate();
  // Spins for four times the timer's 10 ms, long enough for a timer that ignored invalidate to
  // fire.
  platform::testing::spinMainRunLoopFor(40ms);
  EXPECT_FALSE(cancelledFired);
}

// GLib keeps a source, and walks past it on every pass, for as long as anyone
// holds a reference: once a delay or a timer's firing has run, the driver
// must hold none, or every fired timeout stays in the context for good.
TEST(GLibMainLoop, FiredDelaysAndTimerFiringsFreeTheirSources) {
  platform::attachMainRunLoopToGLib();
  // Static because the dispose callback is a plain C function pointer: its lambda cannot capture,
  // yet it has to reach the counter. The reset below covers repeated runs in one process.
  static std::atomic<int> freed;
  freed = 0;
  // Counts the source that is running the current block once it is freed.
  auto watchCurrentSource = [] {
    // Must be called from inside a block, where the current source is the one being dispatched.
    // GLib calls the dispose function when the last reference to that source is dropped.
    g_source_set_dispose_function(g_main_current_source(), [](GSource*) { ++freed; });
  };
  constexpr int kDelays = 20;
  constexpr int kFirings = 5;
  int delays = 0;
  int firings = 0;
  for (int i = 0; i < kDelays; ++i) {
    platform::DispatchQueue::main().asyncAfter(0ns, [&] {
      watchCurrentSource();
      ++delays;
    });
  }
  auto timer = platform::Timer::scheduled(platform::RunLoop::main(), 1ms, true,
                                          [&](platform::Timer& self) {
                                            watchCurrentSource();
                                            // The fifth firing invalidates the timer from within
                                            // its own callback, so the source must be freed even
                                            // when the timer ends during dispatch.
                                            if (++firings == kFirings) self.invalidate();
                                          });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((delays < kDelays || firings < kFirings) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  ASSERT_EQ(delays, kDelays);
  ASSERT_EQ(firings, kFirings);
  // 20 delays and 5 firings must free 25 sources. Each firing therefore needs a source of its own,
  // since a source reused for all five would be counted once.
  EXPECT_EQ(freed.load(), kDelays + kFirings);
}

// Sockets and streams watch their descriptors through the loop's backend:
// on a main loop that GLib runs, accepting, connecting to a host name and
// reading all happen while only GLib's context is iterated.
TEST(GLibMainLoop, SocketsAndStreamsOnTheMainLoopFireInGLibsContext) {
  platform::attachMainRunLoopToGLib();
  auto iterateUntil = [](const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      // Does not block, so the deadline is still checked when no source is ready. The short sleep
      // keeps the loop from spinning at full speed.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  };
  int accepted = -1;
  auto listener = platform::Socket::create(
      platform::SocketFamily::IPv4, platform::kCFSocketAcceptCallBack,
      [](platform::Socket&, platform::SocketCallBackType, const platform::SocketAddress*,
         const void* data, void* info) {
        *static_cast<int*>(info) = *static_cast<const platform::NativeSocketHandle*>(data);
      },
      &accepted);
  ASSERT_TRUE(listener);
  // Port 0 lets the system pick a free port, which localPort reports when the streams are created
  // below.
  ASSERT_EQ(listener->setAddress(platform::SocketAddress::loopback(platform::SocketFamily::IPv4, 0)),
            platform::kCFSocketSuccess);
  listener->addToRunLoop(platform::RunLoop::main());

  struct Events : platform::StreamDelegate {
    std::vector<unsigned> input, output;
    platform::InputStream* in = nullptr;
    void streamHandleEvent(platform::Stream& stream, platform::StreamEvent event) override {
      (&stream == in ? input : output).push_back(event);
    }
  };
  auto events = std::make_shared<Events>();
  auto streams = platform::getStreamsToHost("localhost", listener->localPort());
  ASSERT_TRUE(streams.inputStream && streams.outputStream);
  // Set before the streams are opened, because events are sorted by comparing with this pointer
  // and input events would otherwise land in the output list.
  events->in = streams.inputStream.get();
  for (platform::Stream* stream : {static_cast<platform::Stream*>(streams.inputStream.get()),
                                   static_cast<platform::Stream*>(streams.outputStream.get())}) {
    stream->setDelegate(events);
    stream->scheduleInRunLoop(platform::RunLoop::main());
    stream->open();
  }
  // The accepted descriptor starts at -1 and 0 is a valid one, hence the test for zero or above.
  ASSERT_TRUE(iterateUntil([&] { return accepted >= 0 && !events->input.empty(); }))
      << "accepted " << accepted << ", input events " << events->input.size();
  EXPECT_EQ(events->input[0], platform::StreamEventOpenCompleted);

  platform::testing::RawSocket server(accepted);
  ASSERT_TRUE(server.writeAll("pong"));
  // Waits for exactly one such event: the four bytes are to be announced once, before anything has
  // been read.
  ASSERT_TRUE(iterateUntil([&] {
    return std::count(events->input.begin(), events->input.end(),
                      platform::StreamEventHasBytesAvailable) == 1;
  }));
  std::uint8_t buffer[8];
  EXPECT_EQ(streams.inputStream->read(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pong");
  for (platform::Stream* stream : {static_cast<platform::Stream*>(streams.inputStream.get()),
                                   static_cast<platform::Stream*>(streams.outputStream.get())}) {
    stream->close();
  }
  // The listener holds a pointer to the local variable accepted, so it is shut down before that
  // variable goes out of scope.
  listener->invalidate();
}

TEST(XPCConnection, RepliesRemoteErrorsOneWayMessagesAndTimeLimits) {
  // Declared first and so destroyed last, which keeps the bus up while the connection and the
  // service shut down.
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
  TestService service;

  auto connection = platform::XPCConnection::make(kServiceName);
  connection->setRemoteObjectInterface({kInterface});
  EXPECT_TRUE(send(*connection, "succeed").has_value()) << "not resumed yet: an error";
  connection->resume();

  EXPECT_FALSE(send(*connection, "succeed").has_value());

  auto failed = send(*connection, "fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->domain(), "Test.Domain");
  EXPECT_EQ(failed->code(), 7);
  EXPECT_EQ(failed->localizedDescription(), "Nope");

  connection->sendOneWayMessage("note");
  // A one-way message has no completion to wait for, so the test polls the service's counter, for
  // five seconds at most.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (service.notes == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(service.notes, 1);

  // Set just before the call that is never answered, so the earlier calls do not run under this
  // short limit.
  connection->setReplyTimeout(200ms);
  auto hung = send(*connection, "hang");
  ASSERT_TRUE(hung);
  // A timeout arises on the client's side, so it carries GLib's own error domain and not one sent
  // by the service.
  EXPECT_EQ(hung->domain(), "g-io-error-quark");
  EXPECT_EQ(hung->code(), G_IO_ERROR_TIMED_OUT);
}

TEST(XPCConnection, UnreachableServiceCompletesWithTheBusError) {
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning());
  auto connection = platform::XPCConnection::make("org.relaypaste.nobody.XPCService");
  connection->setRemoteObjectInterface({kInterface});
  connection->resume();
  auto error = send(*connection, "succeed");
  ASSERT_TRUE(error);
  // No service is started here, so the name has no owner, and the bus's own error name must reach
  // the caller through userInfo.
  EXPECT_EQ(error->userInfo().value("DBusErrorName", ""), "org.freedesktop.DBus.Error.NameHasNoOwner");
}
