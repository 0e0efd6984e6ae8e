// The paste service provider, dispatched through a service center with the
// keyboard, input-source, trust and system-version doubles; and, in child
// processes, "exit" and the version of a real bundle.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/AgentLog.h"
#include "KWXPC/KWXPCServiceCenter.h"
#include "Paste/PDServiceProvider.h"
#include "TemporaryDirectory.h"
#include "platform/InputSource.h"
#include "platform/NotificationCenter.h"
#include "platform/Process.h"
#include "platform/testing/FileInputSource.h"
#include "platform/testing/FixedFrontmostApplication.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RecordingKeyboard.h"
#include "platform/testing/RunLoopSpinner.h"
#include "platform/testing/ScopedSystemVersion.h"
#include "platform/testing/SwitchableAccessibility.h"
#include "platform/testing/UchrBuilder.h"

using agent::PDServiceProvider;
using platform::KeyboardEvent;
using platform::testing::spinMainRunLoopUntil;

namespace {

// Written out as a number, so the command flag these tests expect does not follow a change to the
// platform's constant.
constexpr platform::CGEventFlags kCommand = 0x100000;

// What the completion handler received. The count lets a test tell one answer from none or from a
// repeated one, which the response and error alone would not show.
struct Answer {
  int calls = 0;
  std::shared_ptr<KWXPCServiceResponse> response;
  std::optional<platform::Error> error;
};

// The doubles are in place before a test body runs, but making the provider is left to the test,
// because the provider settles its key for "v" from the layout selected at that moment. A test
// that needs another starting layout selects it before calling makeProvider.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    // Its notice reaches nobody: observers are chosen when a notice is posted.
    source_->selectLayoutFile(layoutFile("us", platform::testing::usLayoutUchr()));
  }

  // Each name gives its own file in the fixture's directory, so the "us" and "dvorak" layouts can
  // exist side by side.
  std::filesystem::path layoutFile(const std::string& name, const std::vector<std::uint8_t>& data) {
    auto file = directory_.path() / name;
    platform::testing::FileInputSource::writeLayoutFile(file, data);
    return file;
  }

  std::shared_ptr<PDServiceProvider> makeProvider() {
    auto provider = std::make_shared<PDServiceProvider>();
    center_->registerProvider(provider);
    return provider;
  }

  // Sends one request through the center and returns what the completion received. This works only
  // for operations that answer before dispatchServiceRequest returns: the handler writes into a
  // local variable by reference, so a later answer would reach an object that no longer exists.
  Answer dispatch(const std::string& operation,
                  std::optional<nlohmann::json> userData = std::nullopt) {
    auto request = std::make_shared<KWXPCServiceRequest>();
    request->setProviderIdentifier("helper_service");
    request->setOperationIdentifier(operation);
    // An empty optional means a request with no user data at all, which is not the same as a JSON
    // null.
    request->setUserData(std::move(userData));
    Answer answer;
    center_->dispatchServiceRequest(request, [&answer](auto response, auto error) {
      ++answer.calls;
      answer.response = std::move(response);
      answer.error = std::move(error);
    });
    return answer;
  }

  relay::testing::TemporaryDirectory directory_;
  platform::testing::ScopedRecordingKeyboard keyboard_;
  platform::testing::ScopedFileInputSource source_;
  // Trust is granted at the start; tests of the refusal switch it off themselves.
  platform::testing::ScopedAccessibility trust_{true};
  // Declared last and so destroyed first: the center lets go of its providers while the keyboard,
  // the input source and the trust double still exist.
  std::shared_ptr<KWXPCServiceCenter> center_ = std::make_shared<KWXPCServiceCenter>();
};

// The ASSERT protects the two reads of the error after it. In a helper it leaves only the helper,
// so the calling test goes on after a failure.
void expectTrustError(const Answer& answer) {
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.response, nullptr);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->domain(), "AccessibilityClientUtilities.Error");
  EXPECT_EQ(answer.error->code(), 1);
}

}  // namespace

TEST_F(ProviderTest, OffersFiveOperationsInTableOrder) {
  auto provider = makeProvider();
  EXPECT_EQ(provider->providerIdentifier(), "helper_service");
  // The comparison covers order as well as content, so a new operation has to be added here at its
  // place.
  EXPECT_EQ(provider->supportedOperations(),
            (std::vector<std::string>{"api_version", "paste", "is-accessibility-trusted",
                                      "validate-paste", "exit"}));
}

TEST_F(ProviderTest, PasteWhileTrustedPostsOneCommandVKeystroke) {
  auto provider = makeProvider();
  // Key 9 is where the "us" layout selected by the fixture has its "v"; the expected events below
  // rely on it.
  ASSERT_EQ(provider->keyCodeV(), 9);

  const Answer answer = dispatch("paste");

  EXPECT_EQ(answer.calls, 1);
  // A successful paste is reported by the absence of both a response and an error.
  EXPECT_EQ(answer.response, nullptr);
  EXPECT_FALSE(answer.error);
  // One key press followed by its release, both with the same key, flags and text.
  EXPECT_EQ(keyboard_->postedEvents(),
            (std::vector<KeyboardEvent>{{9, true, kCommand, u"v"}, {9, false, kCommand, u"v"}}));
  EXPECT_EQ(trust_->promptCount(), 0);
}

TEST_F(ProviderTest, PasteTakesTheChordOfTheFocusedApplication) {
  platform::testing::ScopedFrontmostApplication focused;
  auto provider = makeProvider();
  // No shortcut is stored in these preferences, so the built-in table and the default chord decide
  // every row.
  provider->setPreferences(platform::UserDefaults::inMemory());
  constexpr platform::CGEventFlags kCommandShift = kCommand | platform::kCGEventFlagMaskShift;
  struct Case {
    std::vector<std::string> names;
    platform::CGEventFlags flags;
  };
  const Case cases[] = {
      {{"st-256color", "st-256color"}, kCommandShift},
      {{"gnome-terminal-server", "Gnome-terminal"}, kCommandShift},
      {{"gedit", "Gedit"}, kCommand},
      {{"xterm", "XTerm"}, kCommand},
      {{}, kCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    focused->setNames(c.names);
    // Without this, the events of the earlier rows would be compared along with those of this one.
    keyboard_->clear();
    ASSERT_FALSE(dispatch("paste").error);
    EXPECT_EQ(keyboard_->postedEvents(),
              (std::vector<KeyboardEvent>{{9, true, c.flags, u"v"}, {9, false, c.flags, u"v"}}));
  }
}

TEST_F(ProviderTest, ThePreferenceIsReadAtEachPasteAndAMalformedEntryIsWarnedAboutOnce) {
  platform::testing::ScopedFrontmostApplication focused;
  focused->setNames({"my-term", "My-Term"});
  auto provider = makeProvider();
  auto preferences = platform::UserDefaults::inMemory();
  provider->setPreferences(preferences);
  platform::testing::LogCapture capture;
  // Pastes once and returns the flags of the first event. If nothing was posted it returns 0xDEAD,
  // which none of the expectations equals, so the comparison fails instead of reading the front of
  // an empty list.
  auto flagsOfPaste = [&] {
    keyboard_->clear();
    EXPECT_FALSE(dispatch("paste").error);
    const auto events = keyboard_->postedEvents();
    return events.empty() ? platform::CGEventFlags{0xDEAD} : events.front().flags;
  };
  auto setShortcuts = [&](platform::PropertyList::Dictionary entries) {
    // ASSERT needs a function returning void and leaves only this lambda when it fails, not the
    // test.
    ASSERT_TRUE(preferences->setObject("PasteShortcuts", platform::PropertyList(entries)));
  };

  // Nothing is stored yet and "my-term" has no built-in entry, so the default chord applies.
  EXPECT_EQ(flagsOfPaste(), kCommand);
  // The store is changed behind a provider that already holds it, and the next paste must notice
  // without another call of setPreferences.
  setShortcuts({{"My-Term", platform::PropertyList(std::string_view("control+shift+v"))},
                {"bad", platform::PropertyList(std::string_view("shift+insert"))}});
  EXPECT_EQ(flagsOfPaste(), kCommand | platform::kCGEventFlagMaskShift);
  // The malformed "bad" entry is still stored at this second paste, which must not warn about it
  // again; the count of one below depends on this.
  EXPECT_EQ(flagsOfPaste(), kCommand | platform::kCGEventFlagMaskShift);
  setShortcuts({{"my-term", platform::PropertyList(std::string_view("control+v"))}});
  EXPECT_EQ(flagsOfPaste(), kCommand);

  std::vector<std::string> warnings;
  for (const std::string& line : capture.lines()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("[Warning] ", 0) == 0) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(capture.lines());
  EXPECT_NE(warnings[0].find("\"bad\""), std::string::npos) << warnings[0];
}

TEST_F(ProviderTest, UntrustedPasteAndValidatePasteAnswerTheTrustErrorAndPostNothing) {
  auto provider = makeProvider();
  trust_->setTrusted(false);
  for (const char* operation : {"paste", "validate-paste"}) {
    SCOPED_TRACE(operation);
    // Taken anew for each operation, so that each has to cause exactly one prompt of its own.
    const int promptsBefore = trust_->promptCount();
    expectTrustError(dispatch(operation));
    EXPECT_EQ(trust_->promptCount(), promptsBefore + 1) << "the user is asked each time";
  }
  // Refusal comes before any keyboard event is created, not merely before posting.
  EXPECT_TRUE(keyboard_->creations().empty());
  EXPECT_TRUE(keyboard_->postedEvents().empty());
}

TEST_F(ProviderTest, TrustGrantedAtThePromptLetsThePasteThrough) {
  auto provider = makeProvider();
  trust_->setTrusted(false);
  // The double now turns trust on when the user is prompted, so a request that starts untrusted
  // can still succeed if the outcome of the prompt is taken into account.
  trust_->setGrantsTrustOnPrompt(true);

  const Answer validated = dispatch("validate-paste");
  EXPECT_EQ(validated.calls, 1);
  EXPECT_FALSE(validated.error);
  EXPECT_EQ(validated.response, nullptr);
  EXPECT_TRUE(keyboard_->postedEvents().empty()) << "validate-paste never types";

  // The first prompt granted trust, so it is withdrawn again; otherwise the paste would succeed
  // without needing a prompt.
  trust_->setTrusted(false);
  const Answer pasted = dispatch("paste");
  EXPECT_FALSE(pasted.error);
  EXPECT_EQ(keyboard_->postedEvents().size(), 2u);
}

TEST_F(ProviderTest, TrustIsAskedOnlyFromTenFourteenOn) {
  struct Case {
    platform::OperatingSystemVersion system;
    bool checksTrust;
  };
  // Two rows guard against comparing the minor number alone: 9.20 has a minor above 14 but is
  // older, and 11.0 has one below 14 but is newer.
  const Case cases[] = {
      {{10, 13, 6}, false}, {{9, 20, 0}, false}, {{10, 14, 0}, true},
      {{10, 15, 0}, true},  {{11, 0, 0}, true},
  };
  auto provider = makeProvider();
  // Trust stays off for every row, so a positive answer can only come from the system version.
  trust_->setTrusted(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.system.majorVersion) + "." +
                 std::to_string(c.system.minorVersion));
    // The replaced version lasts until the end of this iteration.
    platform::testing::ScopedSystemVersion system(c.system);
    keyboard_->clear();
    const int queriesBefore = trust_->queryCount();
    const int promptsBefore = trust_->promptCount();

    const Answer trusted = dispatch("is-accessibility-trusted");
    ASSERT_TRUE(trusted.response);
    ASSERT_TRUE(trusted.response->userData());
    // Where trust is not checked the answer is true although the double says no; from 10.14 on it
    // is false.
    EXPECT_EQ(*trusted.response->userData(), nlohmann::json(!c.checksTrust));
    const Answer pasted = dispatch("paste");
    EXPECT_EQ(pasted.error.has_value(), c.checksTrust);
    EXPECT_EQ(keyboard_->postedEvents().size(), c.checksTrust ? 0u : 2u);
    if (!c.checksTrust) {
      EXPECT_EQ(trust_->queryCount(), queriesBefore) << "an older system is not asked";
      EXPECT_EQ(trust_->promptCount(), promptsBefore);
    }
  }
}

TEST_F(ProviderTest, ThisPlatformTakesTheTrustCheckingPath) {
  auto provider = makeProvider();
  // No system version is substituted here. The false answer is the telling one: a system taken for
  // older than 10.14 would answer true even without trust.
  for (bool trusted : {true, false}) {
    trust_->setTrusted(trusted);
    const Answer answer = dispatch("is-accessibility-trusted");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
    ASSERT_TRUE(answer.response && answer.response->userData());
    EXPECT_TRUE(answer.response->userData()->is_boolean());
    EXPECT_EQ(*answer.response->userData(), nlohmann::json(trusted));
  }
  EXPECT_EQ(trust_->promptCount(), 0) << "the query never prompts";
}

TEST_F(ProviderTest, LayoutChangeMovesTheNextPasteToTheNewKey) {
  auto provider = makeProvider();
  ASSERT_EQ(provider->keyCodeV(), 9);

  source_->selectLayoutFile(layoutFile("dvorak", platform::testing::dvorakLayoutUchr()));
  // The provider learns of the change through the main run loop, so its key moves from 9 to 47
  // only once the loop has run. Pasting before that could still use the old key.
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return provider->keyCodeV() == 47; }));
  dispatch("paste");
  EXPECT_EQ(keyboard_->postedEvents(),
            (std::vector<KeyboardEvent>{{47, true, kCommand, u"v"}, {47, false, kCommand, u"v"}}));

  // An input method without layout data falls back to the ANSI "v" key.
  source_->selectSourceWithoutLayout();
  EXPECT_TRUE(spinMainRunLoopUntil([&] { return provider->keyCodeV() == 9; }));
}

TEST_F(ProviderTest, ANoticeAfterTheProviderIsGoneReachesNobody) {
  auto provider = makeProvider();
  std::weak_ptr<PDServiceProvider> weak = provider;
  // The order matters: the layout changes while the provider is alive, and the run loop does not
  // turn until the provider is gone, so the notice is still waiting at that point.
  source_->selectLayoutFile(layoutFile("dvorak", platform::testing::dvorakLayoutUchr()));
  // Both owners must let go, first the center and then the test's own pointer. The expired weak
  // pointer proves that nobody else keeps the provider alive, without which the wait below would
  // show nothing.
  center_->unregisterAllProvider();
  provider.reset();
  ASSERT_TRUE(weak.expired());
  // Delivering the queued notice to the destroyed provider would be a use
  // after free, which the sanitizer builds report.
  spinMainRunLoopUntil([] { return false; }, std::chrono::milliseconds(100));
}

TEST_F(ProviderTest, WithoutLayoutDataTheDefaultKeyIsUsedAndSaid) {
  // The expected line is written at info level, so that level has to be in force.
  agent::setAgentLogLevel(agent::AgentLogLevel::info);
  // Done before the provider is made, because the fallback is chosen and logged while it is being
  // set up.
  source_->selectSourceWithoutLayout();
  platform::testing::LogCapture capture;

  auto provider = makeProvider();

  EXPECT_EQ(provider->keyCodeV(), 9);
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{
          "[Info] Invalid virtual key code for character 'v', fallback to default key code 9"});
}

TEST_F(ProviderTest, DebugLinesOfAPaste) {
  auto provider = makeProvider();
  // The level is raised only after the provider exists and is put back by hand further down.
  const auto saved = agent::agentLogLevel();
  agent::setAgentLogLevel(agent::AgentLogLevel::debug);
  platform::testing::LogCapture capture;

  dispatch("paste");
  source_->selectLayoutFile(layoutFile("dvorak", platform::testing::dvorakLayoutUchr()));
  spinMainRunLoopUntil([&] { return provider->keyCodeV() == 47; });
  // Restored ahead of the ASSERT below, which would leave the test early and keep the debug level
  // in force for later tests.
  agent::setAgentLogLevel(saved);

  const auto lines = capture.lines();
  // Five lines come from the paste and two from the layout change. The fixed count also makes the
  // indexing below valid.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("[Debug] Handling request: <", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Operation Identifier: paste>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "[Debug] Creating keyboard events");
  // This test names no focused application, so the line speaks of an unknown one and the default
  // chord. The text after the bracket is left open.
  EXPECT_EQ(lines[2].rfind("[Debug] Paste shortcut control+v for an unknown application (", 0),
            0u)
      << lines[2];
  EXPECT_EQ(lines[3], "[Debug] Posting keyboard events");
  EXPECT_EQ(lines[4], "[Debug] Finished posting keyboard events");
  EXPECT_EQ(lines[5].rfind("[Debug] Keyboard input source changed: ", 0), 0u) << lines[5];
  EXPECT_NE(lines[5].find(platform::kTISNotifySelectedKeyboardInputSourceChanged),
            std::string::npos);
  EXPECT_EQ(lines[6], "[Debug] Updating cached key codes");
}

TEST_F(ProviderTest, KeyboardEventsThatCannotBeCreatedAreNotReportedAsAPaste) {
  auto provider = makeProvider();
  // The failing combinations are press only, release only, and both.
  for (auto [downFails, upFails] : {std::pair{true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(downFails) + std::to_string(upFails));
    keyboard_->clear();
    keyboard_->setCreationFails(downFails, upFails);

    const Answer answer = dispatch("paste");

    EXPECT_EQ(answer.calls, 1);
    // One failed event must hold back the other as well: a press posted without its release would
    // leave the key down.
    EXPECT_TRUE(keyboard_->postedEvents().empty());
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain(), "PDServiceProvider.Error");
    EXPECT_EQ(answer.error->code(), 1);
  }
}

TEST_F(ProviderTest, AKeystrokeThatCannotBeTypedIsTheAnswerAndAnErrorLine) {
  auto provider = makeProvider();
  // Here the events can be created and only posting them fails, which is answered with code 2
  // instead of the code 1 of the test above.
  keyboard_->setPostingFails("the X connection was lost");
  platform::testing::LogCapture capture;

  const Answer answer = dispatch("paste");

  EXPECT_EQ(answer.calls, 1);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->domain(), "PDServiceProvider.Error");
  EXPECT_EQ(answer.error->code(), 2);
  EXPECT_EQ(answer.error->localizedFailureReason(), "the X connection was lost");
  EXPECT_TRUE(capture.containsFragment(
      "[Error] Could not post keyboard events: the X connection was lost"));

  // Ends the simulated failure on the same provider, so the paste below shows that the earlier
  // error leaves nothing behind that blocks it.
  keyboard_->setPostingFails(std::nullopt);
  EXPECT_FALSE(dispatch("paste").error) << "the next paste tries again";
}

TEST_F(ProviderTest, VersionOfAProcessOutsideABundleIsAnAnswerWithoutUserData) {
  auto provider = makeProvider();
  const Answer answer = dispatch("api_version");
  EXPECT_EQ(answer.calls, 1);
  EXPECT_FALSE(answer.error);
  // Unlike a paste, this operation does give a response; only the user data inside it is absent.
  ASSERT_TRUE(answer.response);
  EXPECT_FALSE(answer.response->userData());
}

TEST_F(ProviderTest, UnknownOperationCalledDirectlyGoesToTheBase) {
  auto provider = makeProvider();
  platform::testing::LogCapture capture;
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setOperationIdentifier("copy");
  int calls = 0;

  // Called past the center, so the request needs no provider identifier and reaches the provider
  // although "copy" is not among its operations.
  provider->performRequest(request, [&](auto, auto) { ++calls; });

  // The completion is not called for an unhandled request; the log line is the only trace of it.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.containsFragment("[Info] Unhandled request: <"));
}

TEST(ProviderExitStatus, OnlyExactSigned32BitIntegersCount) {
  struct Case {
    std::optional<nlohmann::json> userData;
    int status;
  };
  // A number counts if its value is whole and fits 32 signed bits, so 3.0 gives 3 and 3.5 gives 0.
  // The value 4294967299 is 2^32 + 3: cut to 32 bits it would become 3, and the expected 0 shows
  // that it is refused instead. The rows around 2147483647 and -2147483648 test both limits and
  // the first value beyond each.
  const Case cases[] = {
      {nlohmann::json(3), 3},
      {nlohmann::json(0), 0},
      {nlohmann::json(-1), -1},
      {nlohmann::json(3.0), 3},
      {nlohmann::json(2147483647), 2147483647},
      {nlohmann::json(-2147483648LL), -2147483648},
      {nlohmann::json(3.5), 0},
      {nlohmann::json(2147483648LL), 0},
      {nlohmann::json(-2147483649LL), 0},
      {nlohmann::json(4294967299ULL), 0},
      {nlohmann::json(18446744073709551615ULL), 0},
      {nlohmann::json(1e300), 0},
      {nlohmann::json("3"), 0},
      {nlohmann::json(true), 0},
      {nlohmann::json(nullptr), 0},
      {nlohmann::json::array({3}), 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userData ? c.userData->dump() : "none");
    EXPECT_EQ(PDServiceProvider::exitStatusForUserData(c.userData), c.status);
  }
}

namespace {

struct ChildRun {
  // Stays at -1 if the child could not be started, a value no exit status between 0 and 255 can be
  // mistaken for.
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the helper program to its end and returns its status and the lines it printed. Its error
// output is discarded, so usage or parse messages do not show up in a failing test.
ChildRun runChild(std::vector<std::string> arguments) {
  platform::Process process;
  process.setExecutableURL(AGENT_PASTE_PROVIDER_CHILD);
  process.setArguments(std::move(arguments));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::nullDevice);
  ChildRun run;
  auto started = process.run();
  EXPECT_TRUE(started) << (started ? "" : started.error().description());
  // EXPECT records the failure but does not stop, and ASSERT cannot be used in a function that
  // returns a value, hence the explicit return.
  if (!started) return run;
  process.waitUntilExit();
  // Tells a regular end from death by a signal, for which the status would not be an exit code.
  EXPECT_EQ(process.terminationReason(), platform::Process::TerminationReason::exit);
  run.status = process.terminationStatus();
  std::string output = process.standardOutputData();
  // Splits at newlines without adding an empty last line: for "a\nb\n" the starts are 0 and 2, and
  // the next start, 4, equals the size and ends the loop. A last line without a newline is kept.
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    run.lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

}  // namespace

TEST(ProviderInChildProcess, ExitAnswersThenEndsWithTheStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The argument is parsed as JSON, so "\"3\"" is a text and not a number, and gives 0. A status
  // of -1 arrives as 255 because the parent sees only its low eight bits.
  const Case cases[] = {
      {{"exit", "3"}, 3},
      {{"exit", "\"3\""}, 0},
      {{"exit"}, 0},
      {{"exit", "4294967299"}, 0},
      {{"exit", "-1"}, 255},
  };
  // The child lists the response first, but nlohmann::json keeps object keys sorted, so "error" is
  // printed before "response".
  const std::string successAnswer = R"({"error":null,"response":null})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ChildRun run = runChild(c.arguments);
    EXPECT_EQ(run.status, c.status);
    // Comparing all lines also proves that "static objects torn down" was not printed.
    EXPECT_EQ(run.lines, (std::vector<std::string>{successAnswer, "exit handlers ran"}))
        << "the answer comes first and is written out; static objects stay as they are";
  }
}

TEST(ProviderInChildProcess, VersionIsTheMainBundlesInThreeParts) {
  const ChildRun run = runChild({"api_version"});
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  // Only the first line is the answer: for this operation the child returns from main, so its
  // static object prints a further line as it is destroyed.
  const auto answer = nlohmann::json::parse(run.lines.front());
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["response"], (nlohmann::json{{"UserData", "2.1.0"}}));
}
