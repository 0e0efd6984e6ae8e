// The RemoteDesktop portal backend against the installed portal frontend
// with a fake backend behind it, and against a fake frontend for version 2,
// each on a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "FakePortal.h"
#include "PortalBackends.h"
#include "RemoteDesktopPortal.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/UserDefaults.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/PrivateSessionBus.h"

namespace {

using platform::linux_input::KeysymEvent;
using platform::linux_input::PortalAccessibility;
using platform::linux_input::PortalKeyboardEventPoster;
using platform::linux_input::RemoteDesktopPortal;
using relay::testing::FakeRemoteDesktop;
using relay::testing::PortalCall;

constexpr std::int32_t kShiftL = 0xFFE1;
constexpr std::int32_t kControlL = 0xFFE3;
constexpr std::int32_t kV = 'v';
constexpr platform::CGKeyCode kVirtualKeyV = 9;
constexpr auto kPromptWait = std::chrono::seconds(20);

std::vector<std::string> methodsOf(const std::vector<PortalCall>& calls) {
  std::vector<std::string> methods;
  for (const auto& call : calls) methods.push_back(call.method);
  return methods;
}

std::size_t countKeys(const std::vector<PortalCall>& calls) {
  return std::count_if(calls.begin(), calls.end(),
                       [](const auto& call) { return call.method == "NotifyKeyboardKeysym"; });
}

std::vector<KeysymEvent> keysOf(const FakeRemoteDesktop& fake) {
  std::vector<KeysymEvent> keys;
  for (const auto& call : fake.callsOf("NotifyKeyboardKeysym")) {
    keys.push_back({call.keysym, call.state == 1});
  }
  return keys;
}

bool waitForLogFragment(const platform::testing::LogCapture& log, const std::string& fragment) {
  return relay::testing::waitUntil([&] { return log.containsFragment(fragment); });
}

// The paste keystroke as the paste provider posts it: "v" with Command.
// As the paste provider posts its chord: in one batch, which stops at the
// first key that fails.
void postPaste(PortalKeyboardEventPoster& poster) {
  std::vector<platform::KeyboardEvent> chord;
  for (bool down : {true, false}) {
    auto event = poster.createKeyboardEvent(kVirtualKeyV, down);
    ASSERT_TRUE(event);
    event->setFlags(platform::kCGEventFlagMaskCommand);
    chord.push_back(*event);
  }
  (void)poster.postEvents(chord);
}

class RealFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    backend = std::make_unique<FakeRemoteDesktop>(FakeRemoteDesktop::Role::backend, bus.address(),
                                                  FakeRemoteDesktop::Behaviour{});
    ASSERT_TRUE(backend->isRunning());
    frontend = std::make_unique<relay::testing::PortalFrontendProcess>(bus.address(),
                                                                       folder.path().string());
    ASSERT_TRUE(frontend->isRunning()) << frontend->failure();
    auto connected = RemoteDesktopPortal::connect({});
    ASSERT_TRUE(connected) << connected.error();
    portal = std::shared_ptr<RemoteDesktopPortal>(std::move(*connected));
    accessibility = std::make_unique<PortalAccessibility>(portal, kPromptWait);
    poster = std::make_unique<PortalKeyboardEventPoster>(portal);
  }
  void TearDown() override {
    poster.reset();
    accessibility.reset();
    portal.reset();
    frontend.reset();
    backend.reset();
  }

  void setStart(std::uint32_t response, std::uint32_t devices = 1) {
    FakeRemoteDesktop::Behaviour behaviour;
    behaviour.startResponse = response;
    behaviour.startDevices = devices;
    backend->setBehaviour(behaviour);
  }

  platform::testing::LogCapture log;
  platform::testing::PrivateSessionBus bus;
  relay::testing::TemporaryDirectory folder;
  std::unique_ptr<FakeRemoteDesktop> backend;
  std::unique_ptr<relay::testing::PortalFrontendProcess> frontend;
  std::shared_ptr<RemoteDesktopPortal> portal;
  std::unique_ptr<PortalAccessibility> accessibility;
  std::unique_ptr<PortalKeyboardEventPoster> poster;
};

TEST_F(RealFrontend, TheGrantedPromptStartsAKeyboardSessionAndAPasteTypesControlV) {
  auto description = portal->describe();
  ASSERT_TRUE(description) << description.error();
  EXPECT_EQ(description->version, 1u);
  EXPECT_EQ(description->availableDeviceTypes, 1u);
  EXPECT_FALSE(accessibility->isProcessTrusted());

  ASSERT_TRUE(accessibility->promptTrustProcess());
  EXPECT_TRUE(accessibility->isProcessTrusted());
  // The warm-up goes out without a wait for its replies.
  ASSERT_TRUE(backend->waitFor([](const auto& calls) { return countKeys(calls) == 2; }));
  EXPECT_EQ(methodsOf(backend->calls()),
            (std::vector<std::string>{"CreateSession", "SelectDevices", "Start",
                                      "NotifyKeyboardKeysym", "NotifyKeyboardKeysym"}));
  // A keyboard only; version 1 knows no persistence, and the frontend
  // refuses a session that asks for it.
  auto select = backend->callsOf("SelectDevices").at(0);
  EXPECT_EQ(select.options["types"], "uint32 1");
  EXPECT_EQ(select.options.count("persist_mode"), 0u);

  postPaste(*poster);
  // The frontend answers a key before its backend has it.
  ASSERT_TRUE(backend->waitFor([](const auto& calls) { return countKeys(calls) == 6; }));
  // The warm-up tap of Shift comes first, right after the start.
  std::vector<KeysymEvent> expected{{kShiftL, true}, {kShiftL, false}, {kControlL, true},
                                    {kV, true},      {kV, false},      {kControlL, false}};
  EXPECT_EQ(keysOf(*backend), expected);
  // The session is kept: the next prompt and paste make no new one.
  ASSERT_TRUE(accessibility->promptTrustProcess());
  postPaste(*poster);
  EXPECT_EQ(backend->callsOf("CreateSession").size(), 1u);
  EXPECT_TRUE(backend->waitFor([](const auto& calls) { return countKeys(calls) == 10; }));
}

TEST_F(RealFrontend, ARefusedStartLeavesTrustFalseSaysWhyAndAskingAgainCanGrantIt) {
  struct Case {
    std::uint32_t response;
    std::uint32_t devices;
    const char* reason;
  };
  const Case cases[] = {
      {1, 1, "no keyboard session: the user cancelled the request"},
      {2, 1, "no keyboard session: the desktop refused the request"},
      {0, 2, "no keyboard session: the session was started without the keyboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    setStart(c.response, c.devices);
    log.clear();
    EXPECT_FALSE(accessibility->promptTrustProcess());
    EXPECT_FALSE(accessibility->isProcessTrusted());
    EXPECT_TRUE(log.containsFragment(c.reason));
    postPaste(*poster);
    EXPECT_TRUE(log.containsFragment("a keystroke was not typed: no keyboard session has started"));
  }
  EXPECT_TRUE(backend->callsOf("NotifyKeyboardKeysym").empty());
  EXPECT_EQ(backend->callsOf("Start").size(), 3u);

  setStart(0);
  EXPECT_TRUE(accessibility->promptTrustProcess());
  EXPECT_TRUE(accessibility->isProcessTrusted());
}

TEST_F(RealFrontend, ASessionTheDesktopClosesEndsTrustAndTheNextPromptMakesANewOne) {
  ASSERT_TRUE(accessibility->promptTrustProcess());
  // The warm-up has reached the desktop before the session ends.
  ASSERT_TRUE(backend->waitFor([](const auto& calls) { return countKeys(calls) == 2; }));
  backend->closeSession();
  ASSERT_TRUE(waitForLogFragment(log, "RemoteDesktop portal: the keyboard session closed"));
  EXPECT_FALSE(accessibility->isProcessTrusted());
  postPaste(*poster);
  EXPECT_EQ(keysOf(*backend).size(), 2u);  // the warm-up only

  ASSERT_TRUE(accessibility->promptTrustProcess());
  EXPECT_EQ(backend->callsOf("CreateSession").size(), 2u);
  postPaste(*poster);
  ASSERT_TRUE(backend->waitFor([](const auto& calls) { return countKeys(calls) == 8; }));
  std::vector<KeysymEvent> keys = keysOf(*backend);
  std::vector<KeysymEvent> paste(keys.end() - 4, keys.end());
  EXPECT_EQ(paste, (std::vector<KeysymEvent>{
                       {kControlL, true}, {kV, true}, {kV, false}, {kControlL, false}}));
}

TEST(PortalWithoutFrontend, DescribeSaysThePortalIsMissingAndThePromptFails) {
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning());
  RemoteDesktopPortal::Settings settings;
  settings.portalName = "org.relaypaste.NoSuchPortal";
  auto portal = RemoteDesktopPortal::connect(settings);
  ASSERT_TRUE(portal) << portal.error();
  auto description = (*portal)->describe();
  ASSERT_FALSE(description);
  EXPECT_NE(description.error().find("no RemoteDesktop interface"), std::string::npos);
  EXPECT_FALSE((*portal)->start(std::chrono::seconds(5)));
}

// Version 2: the fake frontend hands out restore tokens ----------------------------

TEST(FakeFrontendVersion2, TheSessionPersistsAndTheTokenInThePreferencesIsUsedNextTime) {
  relay::testing::TemporaryHome home;
  platform::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning());
  FakeRemoteDesktop::Behaviour behaviour;
  behaviour.version = 2;
  behaviour.giveRestoreTokens = true;
  FakeRemoteDesktop frontend(FakeRemoteDesktop::Role::frontend, bus.address(), behaviour);
  ASSERT_TRUE(frontend.isRunning());
  auto defaults = platform::UserDefaults::forDomain("org.relaypaste.portal-test");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("agent run " + std::to_string(run));
    auto portal =
        RemoteDesktopPortal::connect(platform::linux_input::portalSettingsKeepingTokenIn(defaults));
    ASSERT_TRUE(portal) << portal.error();
    ASSERT_TRUE((*portal)->start(kPromptWait));
    auto select = frontend.callsOf("SelectDevices").back();
    EXPECT_EQ(select.options["persist_mode"], "uint32 2");
    if (run == 1) {
      EXPECT_EQ(select.options.count("restore_token"), 0u);
    } else {
      EXPECT_EQ(select.options["restore_token"], "'token-1'");
    }
    // The preferences are a file: a later agent finds the newest token.
    auto reread = platform::UserDefaults::forDomain("org.relaypaste.portal-test");
    EXPECT_EQ(reread->stringForKey("RemoteDesktopRestoreToken"), "token-" + std::to_string(run));
  }
}

// The fake frontend alone, for what the installed one cannot be made to do -----------

std::shared_ptr<RemoteDesktopPortal> connectPortal(RemoteDesktopPortal::Settings settings = {}) {
  auto connected = RemoteDesktopPortal::connect(std::move(settings));
  if (!connected) ADD_FAILURE() << connected.error();
  return connected ? std::shared_ptr<RemoteDesktopPortal>(std::move(*connected)) : nullptr;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

// The portal service ends (a crash, an upgrade) and another takes its name: the
// session it had, or the start still waiting for its answer, ends with it, and
// the next prompt asks the new one.
TEST(FakeFrontendRestart, ASessionOrAPendingStartOfTheOldPortalEndsAndTheNewOneIsAsked) {
  struct Case {
    const char* name;
    bool oldPortalAnswersStart;
  };
  for (const Case& c : {Case{"session started", true}, Case{"start pending", false}}) {
    SCOPED_TRACE(c.name);
    platform::testing::LogCapture log;
    platform::testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    FakeRemoteDesktop::Behaviour old;
    old.answerStart = c.oldPortalAnswersStart;
    auto first =
        std::make_unique<FakeRemoteDesktop>(FakeRemoteDesktop::Role::frontend, bus.address(), old);
    ASSERT_TRUE(first->isRunning());
    auto portal = connectPortal();
    ASSERT_TRUE(portal);
    const auto firstWait = c.oldPortalAnswersStart ? kPromptWait : std::chrono::seconds(1);
    ASSERT_EQ(portal->start(firstWait), c.oldPortalAnswersStart);
    ASSERT_EQ(first->callsOf("Start").size(), 1u);

    first.reset();
    ASSERT_TRUE(waitForLogFragment(log, "the desktop portal went away"));
    EXPECT_FALSE(portal->isStarted());
    FakeRemoteDesktop second(FakeRemoteDesktop::Role::frontend, bus.address(), {});
    ASSERT_TRUE(second.isRunning());
    ASSERT_TRUE(portal->start(kPromptWait));
    EXPECT_EQ(second.callsOf("CreateSession").size(), 1u);
    PortalKeyboardEventPoster poster(portal);
    postPaste(poster);
    EXPECT_TRUE(second.waitFor([](const auto& calls) { return countKeys(calls) == 6; }));
    EXPECT_FALSE(log.containsFragment("a keystroke was not typed"));
  }
}

// A daemon that stops tells the bus's clients that the portal's name has
// gone; one that is killed tells nothing, and only the connection's end
// shows it (seen in the portal's own context, as no other one may run).
TEST(FakeFrontendBusLost, ASessionBusThatGoesAwayEndsTrust) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "daemon stopped" : "daemon killed");
    platform::testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    FakeRemoteDesktop frontend(FakeRemoteDesktop::Role::frontend, bus.address(), {});
    auto portal = connectPortal();
    ASSERT_TRUE(portal);
    ASSERT_TRUE(portal->start(kPromptWait));
    bus.signalDaemon(signal);
    EXPECT_TRUE(relay::testing::waitUntil([&] { return !portal->isStarted(); }));
  }
}

// The desktop closes a session while its consent dialog is up; the dialog's
// late Response must not end the session granted after it.
TEST(FakeFrontendLateResponse, TheResponseOfAClosedSessionLeavesTheNextSessionAlone) {
  platform::testing::LogCapture log;
  platform::testing::PrivateSessionBus bus;
  FakeRemoteDesktop::Behaviour slowCancel;
  slowCancel.startResponse = 1;
  slowCancel.startDelayMs = 1000;
  FakeRemoteDesktop frontend(FakeRemoteDesktop::Role::frontend, bus.address(), slowCancel);
  auto portal = connectPortal();
  ASSERT_TRUE(portal);
  EXPECT_FALSE(portal->start(std::chrono::milliseconds(100)));
  ASSERT_TRUE(frontend.waitFor([](const auto& calls) {
    return std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.method == "Start"; });
  }));
  frontend.closeSession();
  ASSERT_TRUE(waitForLogFragment(log, "the keyboard session closed"));
  frontend.setBehaviour({});
  ASSERT_TRUE(portal->start(kPromptWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the old Response is due
  EXPECT_TRUE(portal->isStarted());
  EXPECT_TRUE(frontend.callsOf("Session.Close").empty());
}

// While the consent dialog is up, prompts after the first wait only for what
// is left of its wait, and ask for no second session.
TEST(FakeFrontendConsentOpen, LaterPromptsShareTheWaitOfThePendingStart) {
  platform::testing::PrivateSessionBus bus;
  FakeRemoteDesktop::Behaviour silent;
  silent.answerStart = false;
  FakeRemoteDesktop frontend(FakeRemoteDesktop::Role::frontend, bus.address(), silent);
  auto portal = connectPortal();
  ASSERT_TRUE(portal);
  PortalAccessibility accessibility(portal, std::chrono::seconds(1));
  const auto began = std::chrono::steady_clock::now();
  for (int prompt = 0; prompt < 3; ++prompt) EXPECT_FALSE(accessibility.promptTrustProcess());
  EXPECT_LT(since(began), std::chrono::seconds(2)) << "each prompt waited a wait of its own";
  EXPECT_EQ(frontend.callsOf("Start").size(), 1u);
}

// A portal that stops answering keys costs a paste one key time-out: the keys
// that go up again after it are sent without a wait, and still reach it.
TEST(FakeFrontendStalled, APasteToAPortalThatStopsAnsweringWaitsOneKeyTimeOut) {
  platform::testing::PrivateSessionBus bus;
  FakeRemoteDesktop frontend(FakeRemoteDesktop::Role::frontend, bus.address(), {});
  RemoteDesktopPortal::Settings settings;
  settings.keyTimeout = std::chrono::seconds(1);
  auto portal = connectPortal(settings);
  ASSERT_TRUE(portal);
  ASSERT_TRUE(portal->start(kPromptWait));
  ASSERT_TRUE(frontend.waitFor([](const auto& calls) { return countKeys(calls) == 2; }));
  FakeRemoteDesktop::Behaviour stalled;
  stalled.answerKeys = false;
  frontend.setBehaviour(stalled);
  PortalKeyboardEventPoster poster(portal);
  const auto began = std::chrono::steady_clock::now();
  postPaste(poster);
  EXPECT_LT(since(began), std::chrono::seconds(2)) << "the rollback waited for replies";
  ASSERT_TRUE(frontend.waitFor([](const auto& calls) { return countKeys(calls) == 5; }));
  std::vector<KeysymEvent> keys = keysOf(frontend);
  EXPECT_EQ(std::vector<KeysymEvent>(keys.begin() + 2, keys.end()),
            (std::vector<KeysymEvent>{{kControlL, true}, {kV, false}, {kControlL, false}}));
}

}  // namespace
