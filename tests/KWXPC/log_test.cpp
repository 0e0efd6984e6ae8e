// The messaging log: the level threshold, line shape, sender names and the
// placeholder formatter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KWXPC/KWXPCLog.h"
#include "platform/testing/LogCapture.h"

namespace {

// Puts the logging level back when the scope ends, also when an ASSERT returns early. The level
// belongs to the whole process, so a test that changed it without this would hand its level to
// later tests in the same process.
class LogLevelGuard {
 public:
  LogLevelGuard() : saved_(KWXPCLogLoggingLevel()) {}
  ~LogLevelGuard() { KWXPCLogSetLoggingLevel(saved_); }

 private:
  std::int64_t saved_;
};

// The virtual destructor makes the type polymorphic; without it the class of the object behind a
// base pointer could not be found at run time.
struct Connection {
  virtual ~Connection() = default;
};
struct KWXPCServerConnection : Connection {};

namespace inner {
// Sits in a namespace so that its qualified name differs from the one expected in the log line.
struct KWXPCConnectionManager {};
}  // namespace inner

// Names itself through className(), whose text the log must prefer to the type name.
struct Named {
  std::string className() const { return "PDServiceProvider"; }
};

}  // namespace

TEST(KWXPCLog, InitialLevelAdmitsOnlyErrors) {
  // Runs in its own process (one test per CTest test), so nothing has set the level yet.
  platform::testing::LogCapture capture;
  // Has to be read before anything sets a level. The test changes none itself, so it needs no
  // guard.
  EXPECT_EQ(KWXPCLogLoggingLevel(), KWXPCLogLevelError);
  int sender = 0;
  KWXPCLogWarning(&sender, "warned");
  KWXPCLogError(&sender, "failed");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[**Error**] int: failed"});
}

// A message passes when its severity is not above the level: level 2 admits severity 2 and drops
// 3. This is a plain comparison, so 0 passes at level 0 but not at -1. Severities outside 1 to 4,
// such as 7, get the empty label "[]".
TEST(KWXPCLog, LevelsFilterBySeverityAndLabelTheLine) {
  LogLevelGuard guard;
  struct Case {
    std::int64_t level;
    std::int64_t severity;
    // Empty when the message must be dropped.
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {0, 1, std::nullopt},
      {-5, 1, std::nullopt},
      {1, 1, "[**Error**] KWXPCServerConnection: m"},
      {1, 2, std::nullopt},
      {2, 2, "[*Warning*] KWXPCServerConnection: m"},
      {2, 3, std::nullopt},
      {3, 3, "[Info] KWXPCServerConnection: m"},
      {3, 4, std::nullopt},
      {4, 4, "[Debug] KWXPCServerConnection: m"},
      {100, 4, "[Debug] KWXPCServerConnection: m"},
      {9, 7, "[] KWXPCServerConnection: m"},
      {9, 0, "[] KWXPCServerConnection: m"},
      {0, 0, "[] KWXPCServerConnection: m"},
      {-1, 0, std::nullopt},
  };
  KWXPCServerConnection connection;
  // The static type is the base, so each expected line also checks that the derived class is the
  // one named.
  const Connection* sender = &connection;
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " severity " + std::to_string(c.severity));
    // A new capture for each row keeps the line of the row before out of the comparison.
    platform::testing::LogCapture capture;
    KWXPCLogSetLoggingLevel(c.level);
    // Needs a name of its own: the span below only points at it, so it must live through the call.
    const KWXPCLogArgument argument("m");
    KWXPCLog(sender, c.severity, "%@", std::span(&argument, 1));
    if (c.line) {
      EXPECT_EQ(capture.lines(), std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(KWXPCLog, VariadicFormsUseTheirSeverity) {
  LogLevelGuard guard;
  // The highest named level lets all four forms through, so a missing line can only come from the
  // form itself.
  KWXPCLogSetLoggingLevel(KWXPCLogLevelDebug);
  platform::testing::LogCapture capture;
  auto sender = std::make_shared<KWXPCServerConnection>();
  KWXPCLogError(sender, "e");
  KWXPCLogWarning(sender, "w");
  KWXPCLogInfo(sender, "i");
  KWXPCLogDebug(sender, "d");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[**Error**] KWXPCServerConnection: e",
                                 "[*Warning*] KWXPCServerConnection: w",
                                 "[Info] KWXPCServerConnection: i",
                                 "[Debug] KWXPCServerConnection: d",
                             }));
}

// One line for each way to name a sender: by dynamic type through a base pointer, by type without
// its namespace, by className(), and by a given name. A null sender leaves the name empty but
// keeps the separator, giving "[Info] : x".
TEST(KWXPCLog, SenderIsNamedByItsMostDerivedClassWithoutNamespaces) {
  LogLevelGuard guard;
  KWXPCLogSetLoggingLevel(KWXPCLogLevelDebug);
  platform::testing::LogCapture capture;
  KWXPCServerConnection connection;
  const Connection& base = connection;
  inner::KWXPCConnectionManager manager;
  Named named;
  KWXPCLogInfo(&base, "x");
  KWXPCLogInfo(&manager, "x");
  KWXPCLogInfo(&named, "x");
  KWXPCLogInfo(KWXPCLogSender::named("AppDelegate"), "x");
  KWXPCLogInfo(nullptr, "x");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[Info] KWXPCServerConnection: x",
                                 "[Info] KWXPCConnectionManager: x",
                                 "[Info] PDServiceProvider: x",
                                 "[Info] AppDelegate: x",
                                 "[Info] : x",
                             }));
}

TEST(KWXPCLog, ArgumentsAreNeverReadAsFormats) {
  LogLevelGuard guard;
  KWXPCLogSetLoggingLevel(KWXPCLogLevelDebug);
  platform::testing::LogCapture capture;
  int sender = 0;
  // Only the two placeholders of the format take arguments. Those inside the string pass through
  // untouched, so 5 still lands after "and"; scanning the result again would use it up too early.
  KWXPCLogInfo(&sender, "got %@ and %d", std::string("100% %s %@ %n"), 5);
  // Both percent signs survive, where a format would have turned them into one.
  KWXPCLogInfo(&sender, "%@", "%d%%");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[Info] int: got 100% %s %@ %n and 5", "[Info] int: %d%%"}));
}

TEST(KWXPCLog, AnyThreadMayLogWholeLines) {
  LogLevelGuard guard;
  KWXPCLogSetLoggingLevel(KWXPCLogLevelInfo);
  platform::testing::LogCapture capture;
  constexpr int kLines = 200;
  auto work = [](int worker) {
    KWXPCServerConnection connection;
    for (int i = 0; i < kLines; ++i) KWXPCLogInfo(&connection, "worker %d line %d", worker, i);
  };
  std::thread first(work, 1);
  std::thread second(work, 2);
  // Both threads must have ended before the capture is read, or the count below could miss lines
  // still to come.
  first.join();
  second.join();
  auto lines = capture.lines();
  // Two workers with 200 lines each make 400; a lost, split or merged line changes the count. The
  // order between the workers is left open.
  ASSERT_EQ(lines.size(), 2u * kLines);
  EXPECT_TRUE(capture.contains("[Info] KWXPCServerConnection: worker 2 line 199"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const auto& line : lines)
    EXPECT_EQ(line.rfind("[Info] KWXPCServerConnection: worker ", 0), 0u) << line;
}

// Compares the formatter's result with fixed text for ordinary conversions and for the edges:
// missing and surplus arguments, unknown placeholders, nulls, JSON values and lists.
TEST(KWXPCFormat, SubstitutesPlaceholdersInOrder) {
  struct Case {
    const char* format;
    std::vector<KWXPCLogArgument> arguments;
    const char* expected;
  };
  const std::vector<std::string> operations = {"Echo", "paste"};
  // Arguments adapt to the conversion, so the integer 2 under "%.2f" gives "2.00". A placeholder
  // without an argument stays in the text, a surplus argument is dropped, and "%k" or a lone "%"
  // at the end is kept. The bar after "%-3d" makes the padding visible: "7  |". The cast makes a
  // null of type const char*, a different case from nullptr.
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"100%% sure", {}, "100% sure"},
      {"%@: %@", {"a", "b"}, "a: b"},
      {"%d %ld %lld %lu %llu %i %u %zu",
       {-1, 2L, 3LL, 4UL, 5ULL, 6, 7U, std::size_t(8)},
       "-1 2 3 4 5 6 7 8"},
      {"%s and %@", {"text", std::string("more")}, "text and more"},
      {"%f %.2f %03d %-3d|", {0.5, 2, 7, 7}, "0.500000 2.00 007 7  |"},
      {"%x %c", {255, 'A'}, "ff A"},
      {"missing %@ %d", {"one"}, "missing one %d"},
      {"extra %@", {"one", "two"}, "extra one"},
      {"unknown %k %", {}, "unknown %k %"},
      {"null %@ %@", {nullptr, static_cast<const char*>(nullptr)}, "null (null) (null)"},
      {"opt %@ %@",
       {std::optional<std::string>(), std::optional<std::string>("x")},
       "opt (null) x"},
      {"json %@ %@ %@",
       {nlohmann::json("s"), nlohmann::json{{"k", 1}}, nlohmann::json(42)},
       "json s {\"k\":1} 42"},
      {"list %@", {operations}, "list (Echo, paste)"},
      {"bool %d", {true}, "bool 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(KWXPCFormat(c.format, c.arguments), c.expected);
  }
}

TEST(KWXPCFormat, ObjectsShowTheirDescription) {
  struct Described {
    std::string description() const { return "<Described>"; }
  };
  auto shared = std::make_shared<Described>();
  // Has a type with description() but no object to call it on, so it must print "(null)".
  std::shared_ptr<Described> empty;
  platform::Error error = platform::Error::withDescription("D", 3, "Broken");
  const KWXPCLogArgument arguments[] = {shared, empty, error};
  // Takes the error's expected text from its own description(), so this test does not fix that
  // wording.
  EXPECT_EQ(KWXPCFormat("%@ %@ %@", arguments), "<Described> (null) " + error.description());
}
