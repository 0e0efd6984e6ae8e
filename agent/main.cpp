// The paste agent's entry: the application main loop with one AppDelegate.
#include <memory>

#include "App/AppDelegate.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
  auto delegate = std::make_shared<agent::AppDelegate>();
  return platform::ApplicationMain(argc, argv, delegate);
}
