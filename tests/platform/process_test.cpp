/*
 * Starts real child processes, mostly short shell scripts that report what they were given, and
 * checks arguments, environment, pipes, signals and start failures. A test configures the process,
 * calls run(), then waitUntilExit(), and reads the collected output and the termination status
 * after that, when both are complete. Every script lives in the test's own temporary directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <sstream>

#include "TemporaryDirectory.h"
#include "platform/Process.h"

namespace {

using platform::Process;
using relay::testing::TemporaryDirectory;

// The script needs both parts to start: the first line names the interpreter, and the owner's
// execute bit lets the system run the file.
std::filesystem::path writeScript(const TemporaryDirectory& folder, const std::string& name,
                                  const std::string& body) {
  auto path = folder.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ProcessTest, ArgumentsReachTheProgramUnparsed) {
  TemporaryDirectory folder;
  auto script = writeScript(folder, "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  // A shell would split, expand or run most of these. The empty string at the end must arrive as
  // an argument of its own.
  std::vector<std::string> arguments{"two words", "it's \"quoted\"", "-rf", "$(touch injected)",
                                     "; touch injected", "*", ""};
  Process process;
  process.setExecutableURL(script);
  process.setArguments(arguments);
  process.setCurrentDirectoryURL(folder.path());
  process.setStandardOutput(Process::Output::pipe);
  ASSERT_TRUE(process.run());
  process.waitUntilExit();
  std::string expected;
  // Each argument gives one bracketed line, so "two words" must appear as [two words]; had it been
  // split, there would be two lines.
  for (auto& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(process.standardOutputData(), expected);
  // The child's working directory is this folder, so a touch that was really run would leave its
  // file here.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "injected"));
  EXPECT_EQ(process.terminationStatus(), 0);
}

TEST(ProcessTest, RunsInWorkingDirectoryWithGivenEnvironment) {
  TemporaryDirectory folder;
  auto directory = folder.path() / "a folder with 'quotes'";
  std::filesystem::create_directories(directory);
  auto script = writeScript(folder, "where",
                            "pwd; echo \"A=$A HOME=${HOME-unset}\"; "
                            "grep SigIgn /proc/$$/status\n");
  Process process;
  process.setExecutableURL(script);
  process.setCurrentDirectoryURL(directory);
  // The given environment replaces the inherited one, which is why HOME prints as unset. PATH has
  // to be listed for the script to find grep.
  process.setEnvironment({{"A", "b c"}, {"PATH", "/usr/bin:/bin"}});
  process.setStandardOutput(Process::Output::pipe);
  ASSERT_TRUE(process.run());
  process.waitUntilExit();
  std::istringstream lines(process.standardOutputData());
  std::string pwd, env, ignored;
  std::getline(lines, pwd);
  std::getline(lines, env);
  std::getline(lines, ignored);
  EXPECT_EQ(pwd, directory.string());
  EXPECT_EQ(env, "A=b c HOME=unset");
  // The test main ignores SIGPIPE; the child must get the default back.
  auto mask = std::stoull(ignored.substr(ignored.find_first_not_of("SigIgn:\t ")), nullptr, 16);
  // SigIgn is a hexadecimal mask in which bit n - 1 stands for signal n. SIGPIPE is 13 on Linux,
  // so the bit tested is 0x1000.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST(ProcessTest, StandardErrorPipeDeliversEverythingToHandlerBeforeWaitReturns) {
  TemporaryDirectory folder;
  // More than a pipe holds: the child blocks unless the pipe is read while it runs.
  auto script = writeScript(folder, "noisy",
                            "i=0; while [ $i -lt 4000 ]; do "
                            "echo \"line $i of the error output\" >&2; i=$((i+1)); done; "
                            "echo out; exit 3\n");
  std::mutex mutex;
  std::string collected;
  int calls = 0;
  Process process;
  process.setExecutableURL(script);
  process.setStandardError(Process::Output::pipe);
  process.setStandardOutput(Process::Output::nullDevice);
  process.setStandardErrorReadabilityHandler([&](std::span<const std::uint8_t> data) {
    // The lock guards the text and the call count, whichever thread the handler is called on.
    std::lock_guard lock(mutex);
    collected.append(data.begin(), data.end());
    ++calls;
  });
  ASSERT_TRUE(process.run());
  // The script writes nearly 119,000 bytes, more than the usual 64 KiB of a Linux pipe, so this
  // wait ends only if the output is read while the child runs.
  process.waitUntilExit();
  std::lock_guard lock(mutex);
  EXPECT_GT(calls, 0);
  // A handler does not use up the data: the process object must still collect the same bytes.
  EXPECT_EQ(collected, process.standardErrorData());
  EXPECT_EQ(collected.size(), process.standardErrorData().size());
  EXPECT_NE(collected.find("line 0 of"), std::string::npos);
  EXPECT_NE(collected.find("line 3999 of the error output\n"), std::string::npos);
  EXPECT_EQ(process.standardOutputData(), "");
  EXPECT_EQ(process.terminationStatus(), 3);
  EXPECT_EQ(process.terminationReason(), Process::TerminationReason::exit);
}

TEST(ProcessTest, WaitDoesNotHangOnDescendantHoldingThePipe) {
  TemporaryDirectory folder;
  // The background sleep inherits both pipes and keeps them open for two minutes. Waiting for end
  // of file would take that long, so the wait has to end with the script itself.
  auto script = writeScript(folder, "spawner", "sleep 120 & echo $!; echo bye >&2\n");
  Process process;
  process.setExecutableURL(script);
  process.setStandardOutput(Process::Output::pipe);
  process.setStandardError(Process::Output::pipe);
  ASSERT_TRUE(process.run());
  process.waitUntilExit();
  EXPECT_EQ(process.standardErrorData(), "bye\n");
  // The script printed the sleeper's process id, which is used to end it so that it does not
  // outlive the test.
  auto descendant = std::stoi(process.standardOutputData());
  ::kill(descendant, SIGKILL);
}

TEST(ProcessTest, TerminateEndsChildWithSignal) {
  TemporaryDirectory folder;
  // exec puts sleep in the shell's place, so the signal reaches the sleeping program itself and no
  // grandchild is left behind.
  auto script = writeScript(folder, "sleeper", "exec sleep 120\n");
  Process process;
  process.setExecutableURL(script);
  ASSERT_TRUE(process.run());
  EXPECT_TRUE(process.isRunning());
  EXPECT_GT(process.processIdentifier(), 0);
  process.terminate();
  process.waitUntilExit();
  EXPECT_FALSE(process.isRunning());
  EXPECT_EQ(process.terminationReason(), Process::TerminationReason::uncaughtSignal);
  // After an uncaught signal the status holds the signal number, not an exit code, so it must be
  // read together with the reason.
  EXPECT_EQ(process.terminationStatus(), SIGTERM);
}

TEST(ProcessTest, FailureToStartCarriesErrno) {
  TemporaryDirectory folder;
  auto notExecutable = folder.write("plain", "#!/bin/sh\n");
  auto script = writeScript(folder, "ok", "exit 0\n");
  struct Case {
    const char* what;
    std::filesystem::path executable;
    std::optional<std::filesystem::path> directory;
    // A missing working directory gives the same ENOENT as a missing program; in that case the
    // script itself is valid, so the directory alone is the cause.
    int errnum;
  } cases[] = {
      {"missing program", folder.path() / "missing", std::nullopt, ENOENT},
      {"not executable", notExecutable, std::nullopt, EACCES},
      {"missing directory", script, folder.path() / "no such folder", ENOENT},
  };
  for (auto& c : cases) {
    Process process;
    process.setExecutableURL(c.executable);
    if (c.directory) process.setCurrentDirectoryURL(*c.directory);
    process.setStandardError(Process::Output::pipe);
    auto started = process.run();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().domain(), platform::NSPOSIXErrorDomain) << c.what;
    EXPECT_EQ(started.error().code(), c.errnum) << c.what;
    EXPECT_FALSE(process.isRunning());
  }
  // The one-call form must pass on the start error and not turn it into an exit status.
  auto status = Process::runAndWait(folder.path() / "missing", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ENOENT);
}

TEST(ProcessTest, WaitFromSeveralThreadsReapsOnce) {
  TemporaryDirectory folder;
  auto script = writeScript(folder, "quick", "exit 7\n");
  Process process;
  process.setExecutableURL(script);
  ASSERT_TRUE(process.run());
  std::vector<std::thread> waiters;
  // The system hands out a child's exit status once. All three waiters must still return, and the
  // status 7 must be kept for later readers.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { process.waitUntilExit(); });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(process.terminationStatus(), 7);
}

}  // namespace
