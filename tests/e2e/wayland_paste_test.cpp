// The built agent pasting into a native Wayland window: a GTK 3 text field of
// the test's own on a headless compositor run as an unprivileged user, with
// the clipboard set by wl-copy, through pindrake-client as a clipboard
// manager would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/testing/WaylandTestSession.h"

namespace {

using platform::testing::HeadlessCompositor;
using platform::testing::LineReadingProcess;
using relay::testing::AgentProcess;
using relay::testing::ClientRun;
using relay::testing::fileContents;
using relay::testing::waitUntil;
using ::testing::IsEmpty;
using Environment = std::map<std::string, std::string>;

#ifdef RELAY_GTK3_PASTE_FIELD
constexpr const char* kTextField = RELAY_GTK3_PASTE_FIELD;
#else
constexpr const char* kTextField = nullptr;
#endif
constexpr const char* kClipboardText = "pasted through the compositor";
constexpr const char* kNotice = "Keyboard input source changed";

Environment with(Environment base, const Environment& more) {
  for (const auto& [name, value] : more) base[name] = value;
  return base;
}

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

class AgentOnWayland : public ::testing::Test {
 protected:
  void startCompositor(HeadlessCompositor::Kind kind) {
    compositor = std::make_unique<HeadlessCompositor>(kind);
    ASSERT_TRUE(compositor->isRunning()) << compositor->log();
  }

  // Starts the agent as a client of the compositor and waits until it serves.
  // Its layout, until the seat announces one, is U.S. English.
  void startAgent(const Environment& extra = {}) {
    startAgentOn(compositor->clientEnvironment(), extra);
  }
  // The same, for the compositor that compositorEnvironment names.
  void startAgentOn(const Environment& compositorEnvironment, const Environment& extra = {}) {
    port = relay::testing::freeLoopbackPort();
    ASSERT_NE(port, 0);
    Environment environment =
        with(compositorEnvironment, {{"Port", std::to_string(port)},
                                     {"LogLevel", "Debug"},
                                     {"XKB_DEFAULT_LAYOUT", "us"}});
    agent = std::make_unique<AgentProcess>(with(environment, extra));
    ASSERT_TRUE(agent->waitForLine("Initialization completed"))
        << "agent: " << agent->ending() << "\n" << agent->log();
  }

  Environment clientEnvironment() const {
    return with(relay::testing::childEnvironment(compositor->clientEnvironment()),
                {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}});
  }

  // Opens the text field and waits until it has the keyboard focus, which a
  // compositor gives only once its seat has a keyboard.
  void openTextField() {
    ASSERT_NE(kTextField, nullptr) << "built without the GTK 3 field (libgtk-3-dev)";
    field = std::make_unique<LineReadingProcess>(kTextField, std::vector<std::string>{},
                                                 clientEnvironment());
    ASSERT_TRUE(field->started());
    ASSERT_TRUE(field->waitForLine("focused")) << field->output() << compositor->log();
  }

  // Puts text on the clipboard and waits until wl-paste reads it back.
  void setClipboard(const std::string& text) {
    clipboard = std::make_unique<LineReadingProcess>(
        "wl-copy", std::vector<std::string>{"--foreground", text}, clientEnvironment());
    ASSERT_TRUE(clipboard->started());
    for (int attempt = 0; attempt < 300; ++attempt) {
      platform::Process paste;
      paste.setExecutableURL("/usr/bin/wl-paste");
      paste.setArguments({"--no-newline"});
      paste.setEnvironment(clientEnvironment());
      paste.setStandardOutput(platform::Process::Output::pipe);
      paste.setStandardError(platform::Process::Output::nullDevice);
      ASSERT_TRUE(paste.run());
      paste.waitUntilExit();
      if (paste.standardOutputData() == text) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the clipboard never held the text: " << clipboard->output();
  }

  ClientRun client(const std::string& operation) {
    return relay::testing::runClient({"--port", std::to_string(port), operation});
  }

  static bool answersTrusted(const ClientRun& run, bool trusted) {
    auto answer = platform::parseJSON(run.output);
    return run.status == 0 && answer && *answer == nlohmann::json({{"UserData", trusted}});
  }

  // Pastes and waits until the field shows its text as expected.
  void pasteAndExpect(const std::string& text) {
    ClientRun answer = client("paste");
    EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
    EXPECT_TRUE(field->waitForLine("text: " + text))
        << field->output() << "\nagent:\n" << agent->log();
  }

  // Opens foot with a shell that copies what is typed into output, and
  // waits until the shell runs; none when it does not.
  std::unique_ptr<LineReadingProcess> openFoot(const std::filesystem::path& output) {
    const auto ready = output.string() + ".ready";
    std::filesystem::remove(ready);
    auto terminal = std::make_unique<LineReadingProcess>(
        "/usr/bin/foot", relay::testing::copyingShell(ready, output), clientEnvironment());
    if (!terminal->started() || !waitUntil([&] { return std::filesystem::exists(ready); })) {
      ADD_FAILURE() << terminal->output() << compositor->log();
      return nullptr;
    }
    return terminal;
  }

  relay::testing::TemporaryHome home;
  std::unique_ptr<HeadlessCompositor> compositor;
  std::uint16_t port = 0;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<LineReadingProcess> clipboard;
  std::unique_ptr<LineReadingProcess> field;
};

// With an X display set as well, the compositor is the one typed into: it
// reaches native windows and XWayland ones alike. Neither the X server's
// libraries nor the portal's are loaded for it.
TEST_F(AgentOnWayland, PasteReachesANativeGtk3TextFieldOnSway) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent({{"DISPLAY", ":4242"}});
  ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard")) << agent->log();
  setClipboard(kClipboardText);
  openTextField();

  EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), true)) << agent->log();
  pasteAndExpect(kClipboardText);
  EXPECT_THAT(agent->mappedObjects(relay::testing::kX11Objects), IsEmpty());
  EXPECT_THAT(agent->mappedObjects(relay::testing::kPortalObjects), IsEmpty());
}

// Each layout the compositor switches to while the agent runs: the change is
// announced, and the paste arrives as Control + "v" whether the first layout
// has "v" (on another key in Dvorak), only a later layout has it, or no
// layout has it at all.
TEST_F(AgentOnWayland, PasteFollowsKeymapChangesWhileTheAgentRuns) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  setClipboard(kClipboardText);
  openTextField();
  pasteAndExpect(kClipboardText);

  struct Layout {
    const char* layout;
    const char* variant;
  };
  const Layout layouts[] = {{"us", "dvorak"}, {"ru", ""}, {"de", ""}, {"ru,us", ""}};
  int pasted = 1;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(std::string(layout.layout) + "(" + layout.variant + ")");
    const std::size_t notices = agent->countLines(kNotice);
    ASSERT_TRUE(compositor->swaymsg(std::string("input type:keyboard xkb_variant \"") +
                                    layout.variant + "\""));
    ASSERT_TRUE(compositor->swaymsg(std::string("input type:keyboard xkb_layout \"") +
                                    layout.layout + "\""));
    ASSERT_TRUE(agent->waitForLine(kNotice, notices + 1)) << agent->log();
    pasteAndExpect(repeated(kClipboardText, ++pasted));
  }
}

TEST_F(AgentOnWayland, ACompositorWithoutTheVirtualKeyboardIsNotTrusted) {
  startCompositor(HeadlessCompositor::Kind::weston);
  startAgent();

  EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), false)) << agent->log();
  for (const char* operation : {"validate-paste", "paste"}) {
    ClientRun answer = client(operation);
    EXPECT_NE(answer.status, 0) << operation << ": " << answer.output;
    EXPECT_NE(answer.errorOutput.find("AccessibilityClientUtilities.Error"), std::string::npos)
        << operation << ": " << answer.errorOutput;
  }
  const std::string explanation = "Accessibility: this process cannot post keystrokes";
  EXPECT_EQ(agent->countLines(explanation), 1u) << agent->log();
  for (const auto& line : agent->lines()) {
    if (line.find(explanation) == std::string::npos) continue;
    EXPECT_NE(line.find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << line;
    EXPECT_NE(line.find("This desktop is not supported yet"), std::string::npos) << line;
  }
}

TEST_F(AgentOnWayland, TheAgentReconnectsWhenTheCompositorComesBack) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  const std::string connected = "connected to the Wayland compositor";
  ASSERT_EQ(agent->countLines(connected), 1u) << agent->log();

  compositor->stop();
  ASSERT_TRUE(agent->waitForLine("went away")) << agent->log();
  EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), false)) << agent->log();
  ClientRun refused = client("paste");
  EXPECT_NE(refused.status, 0) << refused.output;

  ASSERT_TRUE(compositor->start()) << compositor->log();
  // The agent connects again by itself, without a request to prompt it.
  ASSERT_TRUE(agent->waitForLine(connected, 2)) << agent->log();
  EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), true)) << agent->log();
  setClipboard(kClipboardText);
  openTextField();
  pasteAndExpect(kClipboardText);
}

// A compositor that stops answering (stopped here; hung or swapped out
// elsewhere): the paste fails with an answer, before the client gives up, and
// what the agent had sent for it never arrives once the compositor goes on.
// The agent connects again by itself and pastes.
TEST_F(AgentOnWayland, APasteThatAStoppedCompositorFailsNeverArrivesLater) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  setClipboard("x");
  openTextField();
  pasteAndExpect("x");

  compositor->sendSignal(SIGSTOP);
  ClientRun answer = client("paste");
  compositor->sendSignal(SIGCONT);
  EXPECT_EQ(answer.status, 1) << answer.output << answer.errorOutput << agent->log();
  EXPECT_FALSE(field->waitForLine("text: xx", std::chrono::seconds(5)))
      << "the paste that failed arrived later\nagent:\n" << agent->log();

  ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard", 2)) << agent->log();
  pasteAndExpect("xx");
}

// While the compositor stays stopped, requests that come together are all
// answered, before the client gives up: connecting again is tried only now
// and then, not once for each of them.
TEST_F(AgentOnWayland, RequestsWhileTheCompositorStaysStoppedAreAnswered) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard")) << agent->log();

  compositor->sendSignal(SIGSTOP);
  // The paste is what finds the compositor silent.
  ClientRun paste = client("paste");
  EXPECT_EQ(paste.status, 1) << paste.output << paste.errorOutput << agent->log();
  std::vector<ClientRun> runs(8);
  {
    std::vector<std::jthread> requests;
    for (ClientRun& run : runs) {
      requests.emplace_back([&] { run = client("is-accessibility-trusted"); });
    }
  }
  compositor->sendSignal(SIGCONT);
  for (const ClientRun& run : runs) {
    EXPECT_TRUE(answersTrusted(run, false))
        << "status " << run.status << ": " << run.output << run.errorOutput;
  }
  EXPECT_EQ(agent->ending(), "running");
}

// A compositor that no longer takes connections (stopped so long that its
// listen queue is full: a socket here that never accepts, with the queue
// filled beforehand) is told apart at once, without waiting on it. The
// display is named by its socket's path.
TEST_F(AgentOnWayland, ACompositorWhoseListenQueueIsFullIsNotWaitedFor) {
  relay::testing::TemporaryDirectory runtime;
  const std::filesystem::path socketPath = runtime.path() / "wayland-full";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  auto* name = reinterpret_cast<const sockaddr*>(&address);
  struct Sockets {
    std::vector<int> open;
    ~Sockets() {
      for (int fd : open) ::close(fd);
    }
  } sockets;
  auto unixSocket = [&](int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd >= 0) sockets.open.push_back(fd);
    return fd;
  };
  const int listener = unixSocket(0);
  ASSERT_EQ(::bind(listener, name, sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0) << std::strerror(errno);
  for (int waiting = 0;; ++waiting) {
    ASSERT_LT(waiting, 16) << "the listen queue never filled";
    if (::connect(unixSocket(SOCK_NONBLOCK), name, sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
  }

  startAgentOn({{"WAYLAND_DISPLAY", socketPath.string()}});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), false)) << agent->log();
  for (const char* operation : {"validate-paste", "paste"}) {
    ClientRun answer = client(operation);
    EXPECT_NE(answer.errorOutput.find("AccessibilityClientUtilities.Error"), std::string::npos)
        << operation << ": status " << answer.status << ": " << answer.errorOutput;
  }
  EXPECT_EQ(agent->countLines("\"" + socketPath.string() + "\" does not accept connections"), 1u)
      << agent->log();
  EXPECT_EQ(agent->ending(), "running");
}

#ifdef RELAY_FAULTY_COMPOSITOR
// Compositors that misbehave (one of the tests' own): the agent lives on,
// answers whether it can type, and connects again only now and then, never
// in a loop, whatever the fault.
TEST_F(AgentOnWayland, TheAgentSurvivesACompositorsFaults) {
  struct Fault {
    const char* name;
    // What the compositor says once the agent has done what provokes it.
    const char* provoked;
    bool trusted;
  };
  const Fault faults[] = {
      {"refuse-keyboard", "virtual keyboard refused", false},
      // An empty file announced as a page of keymap.
      {"short-keymap", "virtual keyboard created", true},
      // The seat's keyboard, gone, is released on the compositor's side too.
      {"replug-keyboard", "keyboard released", true},
  };
  const auto observed = std::chrono::seconds(4);
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    relay::testing::TemporaryDirectory runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    const Environment compositorEnvironment{{"XDG_RUNTIME_DIR", runtime.path().string()},
                                            {"WAYLAND_DISPLAY", "wayland-faulty"}};
    LineReadingProcess faulty(RELAY_FAULTY_COMPOSITOR, {"wayland-faulty", fault.name},
                              compositorEnvironment);
    ASSERT_TRUE(faulty.started());
    ASSERT_TRUE(faulty.waitForLine("listening")) << faulty.output();

    const auto started = std::chrono::steady_clock::now();
    startAgentOn(compositorEnvironment);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(faulty.waitForLine(fault.provoked)) << faulty.output() << agent->log();
    EXPECT_TRUE(answersTrusted(client("is-accessibility-trusted"), fault.trusted))
        << agent->log();
    std::this_thread::sleep_for(observed);

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // One connection at start, then one per retry (every 2 s) at most.
    const std::size_t allowed = 2 + static_cast<std::size_t>(elapsed / std::chrono::seconds(2));
    EXPECT_LE(agent->countLines("connected to the Wayland compositor"), allowed)
        << agent->log().substr(0, 4000);
    EXPECT_EQ(agent->ending(), "running");
    agent.reset();
  }
}
#endif

}  // namespace

// The chord follows the activated toplevel: the GTK field (an application the
// agent does not know) gets Control+V, foot (a terminal whose shell runs
// `cat > FILE`) Control+Shift+V.
TEST_F(AgentOnWayland, TheChordFollowsTheActivatedToplevelOnSway) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard")) << agent->log();
  setClipboard(kClipboardText);
  openTextField();
  pasteAndExpect(kClipboardText);
  EXPECT_EQ(agent->countLines("Paste shortcut control+v for the application"), 1u)
      << agent->log();
  field.reset();

  const auto output = home.path() / "foot.txt";
  auto terminal = openFoot(output);
  ASSERT_TRUE(terminal);
  // foot is activated once its first frame is shown, which can come after its
  // shell started: paste once the agent would choose foot's chord.
  ClientRun answer;
  ASSERT_TRUE(waitUntil([&] {
    answer = client("paste");
    return agent->countLines("Paste shortcut control+shift+v for the application \"foot\"") > 0;
  })) << agent->log();
  EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
  EXPECT_TRUE(waitUntil([&] { return fileContents(output) == kClipboardText; }))
      << fileContents(output) << "\nagent:\n" << agent->log();
}

// What the agent knows of the focused application stays right while no paste
// asks for it: after the compositor went away and came back, and after a
// burst of title changes (each one a message to every client that follows
// the toplevels, hundreds of kilobytes in all, which a compositor keeps for a
// client that does not read them only up to a bound). Each paste here is the first one
// after the change, made once sway says foot has the focus.
TEST_F(AgentOnWayland, TheFocusedApplicationIsKnownAfterARestartAndABurstOfTitleChanges) {
  startCompositor(HeadlessCompositor::Kind::sway);
  startAgent();
  ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard")) << agent->log();
  setClipboard(kClipboardText);
  const std::string footChord = "Paste shortcut control+shift+v for the application \"foot\"";
  const auto output = home.path() / "foot.txt";
  auto terminal = openFoot(output);
  ASSERT_TRUE(terminal);
  auto footIsFocused = [&] { return compositor->swaymsg("[con_id=__focused__ app_id=foot] nop"); };
  auto pasteOnceIntoFoot = [&](const std::string& expected) {
    ASSERT_TRUE(waitUntil(footIsFocused)) << compositor->log();
    const std::size_t before = agent->countLines(footChord);
    ClientRun answer = client("paste");
    EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
    EXPECT_TRUE(agent->waitForLine(footChord, before + 1)) << agent->log();
    EXPECT_TRUE(waitUntil([&] { return fileContents(output) == expected; }))
        << fileContents(output) << "\nagent:\n" << agent->log();
  };
  {
    SCOPED_TRACE("the first paste");
    pasteOnceIntoFoot(kClipboardText);
  }

  {
    SCOPED_TRACE("after the compositor came back");
    terminal.reset();
    compositor->stop();
    ASSERT_TRUE(agent->waitForLine("went away")) << agent->log();
    ASSERT_TRUE(compositor->start()) << compositor->log();
    ASSERT_TRUE(agent->waitForLine("typing through its virtual keyboard", 2)) << agent->log();
    setClipboard(kClipboardText);
    std::filesystem::remove(output);
    terminal = openFoot(output);
    ASSERT_TRUE(terminal);
    pasteOnceIntoFoot(kClipboardText);
  }
  {
    SCOPED_TRACE("after a burst of title changes");
    for (int burst = 0; burst < 4; ++burst) {
      ASSERT_TRUE(compositor->swaymsg(repeated("title_format %title; ", 4000) + "nop"));
    }
    pasteOnceIntoFoot(repeated(kClipboardText, 2));
  }
}
