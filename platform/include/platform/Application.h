// The application object: the program's main loop (the main run loop, on the
// main thread) and its delegate, told when launching has finished and when
// the application is about to terminate.
//
// SIGTERM and SIGINT end the application normally, as a supervisor's stop
// does: on the main thread the delegate hears applicationWillTerminate, then
// the process exits with status 0, without tearing down static objects that
// threads still running might use. SIGPIPE is ignored, so that a closed pipe
// or socket (standard error's reader gone, say) is an error of the write. The application holds its delegate
// weakly; the program keeps it alive (ApplicationMain does).
#pragma once

#include <memory>
#include <string>

namespace platform {

class Application;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching(Application& application) { (void)application; }
  virtual void applicationWillTerminate(Application& application) { (void)application; }
  // A block on the main run loop threw: what it threw says what. The loop
  // goes on with its next block, so that one request or connection that
  // cannot be served (no memory left, say) does not end the program. The
  // default logs a line.
  virtual void applicationDidCatchException(Application& application, const std::string& what);
};

class Application {
 public:
  static Application& shared();

  void setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate);
  std::shared_ptr<ApplicationDelegate> delegate() const;

  // Main thread only. Installs the termination signals' handling, tells the
  // delegate that launching has finished (the first block the loop runs),
  // and runs the main run loop until stop(); then answers 0. Nothing a
  // block throws ends the loop: the delegate hears of it instead.
  int run();
  // Ends run() without terminating the process. Any thread.
  void stop();
  // Tells the delegate applicationWillTerminate, then ends the process with
  // status 0 (exitProcess).
  // From another thread it is queued onto the main thread.
  void terminate();
  bool isRunning() const;

 private:
  Application() = default;
  struct State;
  State& state() const;
};

// Ends the process with status (its low 8 bits reach the parent, as with
// std::exit): flushes the standard streams, then std::quick_exit, so that
// static objects stay as they are for the threads still running. Handlers
// registered with std::at_quick_exit run, those of std::atexit do not. Any
// thread.
[[noreturn]] void exitProcess(int status);

// The program's entry: makes delegate the shared application's delegate,
// runs the application and answers its result.
int ApplicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);

}  // namespace platform
