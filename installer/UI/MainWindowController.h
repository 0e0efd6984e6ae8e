// The installer's one window: builds its controls, hands them to the view
// controller, and shows the window. Main thread.
#pragma once

#include <memory>
#include <optional>

#include "Daemon/HelperDaemonManager.h"
#include "UI/ViewController.h"
#include "platform/Error.h"

namespace Gtk {
class Application;
class ApplicationWindow;
}  // namespace Gtk

namespace installer {

class MainWindowController {
 public:
  MainWindowController(std::shared_ptr<HelperDaemonManager> manager,
                       std::optional<platform::Error> packagingError = std::nullopt);
  ~MainWindowController();

  // Builds the window and its controls; inside the unit tests nothing is
  // loaded (no control is even created, so no display is needed).
  void loadWindow();
  void awakeFromNib();
  // Shows and activates the window.
  void showWindow(Gtk::Application& application);

  Gtk::ApplicationWindow* window();
  const std::shared_ptr<ViewController>& viewController() const { return viewController_; }

 private:
  struct Controls;

  std::shared_ptr<HelperDaemonManager> manager_;
  std::optional<platform::Error> packagingError_;
  std::unique_ptr<Controls> controls_;
  std::shared_ptr<ViewController> viewController_;
};

}  // namespace installer
