// The paste agent's entry: the application main loop with one AppDelegate.
#include <memory>

#include "App/AppDelegate.h"
#include "platform/Application.h"
#include "platform/DesktopBackends.h"

int main(int argc, char** argv) {
  // Once the port listens, before the provider that looks up the key of "v"
  // in the session's layout at once.
  auto delegate = std::make_shared<agent::AppDelegate>(platform::installDesktopBackends);
  return platform::ApplicationMain(argc, argv, delegate);
}
