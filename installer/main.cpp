// Pindrake Helper Plugin Installer: one window with one switch that installs
// and starts the paste agent, or stops and removes it.
#include <gtkmm/application.h>

#include "UI/AppDelegate.h"
#include "platform/GLibMainLoop.h"
#include "relay/BuildSettings.h"

int main(int argc, char** argv) {
  // The main queue's work runs inside GTK's loop from here on.
  platform::attachMainRunLoopToGLib();
  auto application = Gtk::Application::create(
      std::string(relay::settings::kVendorIdentifierPrefix) + ".pindrake-helper-installer",
      Gio::Application::Flags::NON_UNIQUE);
  installer::AppDelegate delegate(application);
  return application->run(argc, argv);
}
