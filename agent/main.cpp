// The paste agent's entry: the application main loop with one AppDelegate.
#include <memory>

#include "App/AppDelegate.h"
#include "platform/Application.h"
#include "platform/DesktopBackends.h"

int main(int argc, char** argv) {
  // Before the delegate exists: the provider it creates looks up the key of
  // "v" in the session's layout at once.
  platform::installDesktopBackends();
  auto delegate = std::make_shared<agent::AppDelegate>();
  return platform::ApplicationMain(argc, argv, delegate);
}
