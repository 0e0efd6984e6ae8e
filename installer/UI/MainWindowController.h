// The installer's one window: builds its controls, hands them to the view
// controller, and shows the window.
#pragma once

#include <memory>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "UI/Switch.h"
#include "UI/ViewController.h"

namespace installer {

class MainWindowController {
 public:
  MainWindowController(std::shared_ptr<HelperDaemonManager> manager,
                       std::optional<platform::Error> packagingError = std::nullopt);

  // Builds the window; inside the unit tests nothing is loaded.
  void loadWindow();
  void awakeFromNib();
  // Shows and activates the window.
  void showWindow(Gtk::Application& application);

  Gtk::ApplicationWindow* window() { return window_.get(); }
  const std::shared_ptr<ViewController>& viewController() const { return viewController_; }

 private:
  std::shared_ptr<HelperDaemonManager> manager_;
  std::optional<platform::Error> packagingError_;
  std::unique_ptr<Gtk::ApplicationWindow> window_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL, 12};
  Gtk::Label title_, status_, subStatus_, hint_;
  Switch switch_;
  Gtk::Spinner spinner_;
  std::shared_ptr<ViewController> viewController_;
};

}  // namespace installer
