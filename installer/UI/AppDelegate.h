// The installer application: one window; closing it quits.
#pragma once

#include <memory>

#include <gtkmm/application.h>

#include "UI/MainWindowController.h"

namespace installer {

class AppDelegate {
 public:
  explicit AppDelegate(Glib::RefPtr<Gtk::Application> application);

  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

 private:
  // Kept because each activation passes the application to showWindow, which adds the window to
  // it.
  Glib::RefPtr<Gtk::Application> application_;
  // Null until the first activation; this is how a repeated activation is told from the first.
  std::unique_ptr<MainWindowController> windowController_;
};

}  // namespace installer
