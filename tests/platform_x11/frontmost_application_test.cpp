// The focused application on a private Xvfb server, through what may happen
// to the server between two lookups.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FrontmostApplication.h"
#include "WaitUntil.h"
#include "platform/testing/X11TestSession.h"

namespace {

namespace li = platform::linux_input;
using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;

// Generous: the machine may be loaded.
constexpr std::chrono::seconds kPatience{30};

// The display, its server and the focused window of an application named
// "relay-test", "RelayTest".
struct Session {
  explicit Session(int number) : number(number) { start(); }
  // Starts the server, or, when one runs, kills it first, as a crash would.
  void start() {
    window.reset();
    if (server) server->kill();
    server = std::make_unique<XvfbServer>(std::vector<std::string>{}, number);
    if (!server->isRunning()) return;
    window = X11KeyRecorder::open(server->display());
    if (window) window->nameApplication("relay-test", "RelayTest");
  }
  const int number;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11KeyRecorder> window;
};

// The lookup's answer as text, "error: ..." for an error. The lookup runs on
// another thread, so that one that never returns fails the test; the server
// is thawed before that thread is waited for.
std::string lookUp(li::X11FrontmostApplication& lookup, Session& session) {
  auto answer = std::async(std::launch::async, [&] {
    auto names = lookup.frontmostApplicationNames();
    if (!names) return "error: " + names.error();
    std::string text;
    for (const auto& name : *names) text += (text.empty() ? "" : ",") + name;
    return text;
  });
  const bool returned = answer.wait_for(kPatience) == std::future_status::ready;
  session.server->thaw();
  return returned ? answer.get() : "no answer: " + answer.get();
}

}  // namespace

TEST(X11FrontmostApplication, NamesTheFocusedApplicationWhateverHappenedToTheServer) {
  constexpr const char* kNames = "relay-test,RelayTest";
  struct Case {
    const char* name;
    std::function<void(Session&)> between;
    // The first lookup's answer after that, with the server as it was left.
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", [](Session&) {}, kNames},
      {"restarted on the same display", [](Session& s) { s.start(); }, kNames},
      // Each change is told to every client; a spare key code mapped for a
      // chord and emptied after it makes two.
      {"keyboard map changed many times",
       [](Session& s) {
         for (int i = 0; i < 500; ++i) s.window->mapKey(250, i % 2 ? 0 : 'x');
         s.window->events();
       },
       kNames},
      {"stopped answering", [](Session& s) { s.server->freeze(); },
       "error: the X server has stopped answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(XvfbServer::unusedDisplayNumber());
    ASSERT_TRUE(session.window);
    li::X11FrontmostApplication lookup(session.server->display());
    ASSERT_EQ(lookUp(lookup, session), kNames);

    c.between(session);
    ASSERT_TRUE(session.window);
    EXPECT_EQ(lookUp(lookup, session), c.answer);
    // A stopped server has been thawed: once it has answered what it was
    // asked meanwhile, the lookup names the application again.
    EXPECT_TRUE(relay::testing::waitUntil([&] { return lookUp(lookup, session) == kNames; }));
    // What the server sent unasked does not pile up.
    EXPECT_EQ(lookup.dropQueuedEvents(), 0u);
  }
}
