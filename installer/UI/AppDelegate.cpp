/*
 * Starts the installer's UI when GTK activates the application and reuses the same window on later
 * activations. A failure to get the shared manager does not stop the start: the window is still
 * built, with a null manager and the error.
 */
#include "UI/AppDelegate.h"

#include "platform/Log.h"

namespace installer {

AppDelegate::AppDelegate(Glib::RefPtr<Gtk::Application> application)
    : application_(std::move(application)) {
  // The handlers capture this, so the delegate must stay alive while the application runs; main
  // keeps it on its stack across run().
  application_->signal_activate().connect([this] { applicationDidFinishLaunching(); });
  application_->signal_shutdown().connect([this] { applicationWillTerminate(); });
}

void AppDelegate::applicationDidFinishLaunching() {
  if (windowController_) {
    windowController_->showWindow(*application_);
    return;
  }
  auto manager = HelperDaemonManager::shared();
  std::optional<platform::Error> packagingError;
  if (!manager) {
    // A broken package: the window says so and the switch stays off.
    packagingError = manager.error();
    platform::log(manager.error().description());
  }
  windowController_ = std::make_unique<MainWindowController>(manager ? *manager : nullptr,
                                                             packagingError);
  windowController_->loadWindow();
  windowController_->awakeFromNib();
  windowController_->showWindow(*application_);
  // The dialog needs the window as its parent, so it comes after showWindow. In unit tests
  // loadWindow creates no view controller, hence the null check.
  if (packagingError && windowController_->viewController()) {
    windowController_->viewController()->presentError(*packagingError);
  }
}

}  // namespace installer
