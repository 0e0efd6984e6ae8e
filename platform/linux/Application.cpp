#include "platform/Application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace platform {

struct Application::State {
  mutable std::mutex mutex;
  std::weak_ptr<ApplicationDelegate> delegate;
  std::atomic<bool> running{false};
  std::atomic<bool> terminating{false};
};

namespace {

// The write end of the pipe through which the signal handler wakes the
// watcher thread; the handler itself may only write a byte.
std::atomic<int> signalPipeWrite{-1};

extern "C" void handleTerminationSignal(int) {
  const int saved = errno;
  const int fd = signalPipeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void installTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    signalPipeWrite.store(fds[1]);
    std::thread([readFd = fds[0]] {
      for (;;) {
        char byte;
        const auto count = ::read(readFd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        RunLoop::main()->perform([] { Application::shared().terminate(); });
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = handleTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A log reader or a peer that went away is an EPIPE error, not the end
    // of the process. Children get the default back (Process).
    ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

Application& Application::shared() {
  static Application* application = new Application;
  return *application;
}

Application::State& Application::state() const {
  static State* state = new State;
  return *state;
}

void Application::setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) {
  std::lock_guard lock(state().mutex);
  state().delegate = delegate;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(state().mutex);
  return state().delegate.lock();
}

int Application::run() {
  installTerminationSignals();
  state().running.store(true);
  RunLoop::main()->perform([this] {
    if (auto current = delegate()) current->applicationDidFinishLaunching(*this);
  });
  for (;;) {
    std::string what;
    try {
      RunLoop::main()->run();
      break;
    } catch (const std::exception& exception) {
      what = exception.what();
    } catch (...) {
      what = "unknown exception";
    }
    // The loop picks up where it was; only the block that threw is lost.
    if (auto current = delegate()) {
      current->applicationDidCatchException(*this, what);
    } else {
      log("Exception on the main thread: " + what);
    }
  }
  state().running.store(false);
  return 0;
}

void Application::stop() { RunLoop::main()->stop(); }

bool Application::isRunning() const { return state().running.load(); }

void Application::terminate() {
  if (!isMainThread()) {
    RunLoop::main()->perform([this] { terminate(); });
    return;
  }
  // A second signal while the delegate is still cleaning up changes nothing.
  if (state().terminating.exchange(true)) return;
  if (auto current = delegate()) current->applicationWillTerminate(*this);
  exitProcess(0);
}

void exitProcess(int status) {
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  // Worker threads (connections, queued operations) may still run: tearing
  // down the process's static objects under them could crash the very exit
  // whose status a supervisor reads.
  std::quick_exit(status);
}

void ApplicationDelegate::applicationDidCatchException(Application&, const std::string& what) {
  log("Exception on the main thread: " + what);
}

int ApplicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate) {
  (void)argc;
  (void)argv;
  Application::shared().setDelegate(delegate);
  return Application::shared().run();
}

}  // namespace platform
