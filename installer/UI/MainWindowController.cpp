#include "UI/MainWindowController.h"

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/windowhandle.h>

#include "UI/HelperLocalizations.h"
#include "UI/Switch.h"
#include "platform/ProcessInfo.h"

namespace installer {

// The window's controls, in the order they are laid out. The view
// controller's outlets point at them, so they outlive it.
struct MainWindowController::Controls {
  Gtk::ApplicationWindow window;
  Gtk::WindowHandle backgroundHandle;
  Gtk::Box content{Gtk::Orientation::VERTICAL, 12};
  Gtk::Label title, status, subStatus, hint;
  Switch switchControl;
  Gtk::Spinner spinner;
};

MainWindowController::MainWindowController(std::shared_ptr<HelperDaemonManager> manager,
                                           std::optional<platform::Error> packagingError)
    : manager_(std::move(manager)), packagingError_(std::move(packagingError)) {}

MainWindowController::~MainWindowController() {
  // The view controller may outlive this object (blocks hold it); it must
  // not reach controls that are gone.
  viewController_.reset();
}

Gtk::ApplicationWindow* MainWindowController::window() {
  return controls_ ? &controls_->window : nullptr;
}

void MainWindowController::loadWindow() {
  if (platform::isRunningUnitTests()) return;
  controls_ = std::make_unique<Controls>();
  auto& c = *controls_;
  c.window.set_title(HelperLocalizations::pluginProductName());
  c.window.set_default_size(420, 260);
  c.window.set_resizable(false);

  c.content.set_margin(24);
  c.title.add_css_class("title-1");
  c.switchControl.set_halign(Gtk::Align::CENTER);
  // Long texts (a packaging error names a path) wrap instead of widening the window.
  for (Gtk::Label* label : {&c.status, &c.hint}) {
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_max_width_chars(48);
    label->set_justify(Gtk::Justification::CENTER);
  }
  c.hint.add_css_class("dim-label");
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{
           &c.title, &c.switchControl, &c.spinner, &c.status, &c.subStatus, &c.hint}) {
    c.content.append(*widget);
  }
  c.window.set_child(c.content);
  viewController_ = std::make_shared<ViewController>(
      manager_,
      ViewController::Outlets{&c.title, &c.switchControl, &c.spinner, &c.status, &c.subStatus,
                              &c.hint, &c.window},
      packagingError_);
}

void MainWindowController::awakeFromNib() {
  if (platform::isRunningUnitTests()) {
    controls_.reset();
    return;
  }
  if (!controls_) return;
  // Dragging the window's background moves it.
  auto& c = *controls_;
  c.window.unset_child();
  c.backgroundHandle.set_child(c.content);
  c.window.set_child(c.backgroundHandle);
  if (viewController_) viewController_->viewDidLoad();
}

void MainWindowController::showWindow(Gtk::Application& application) {
  if (!controls_) return;
  application.add_window(controls_->window);
  // Where the window goes is the window manager's choice under GTK 4;
  // presenting asks it to raise and focus the window.
  controls_->window.present();
  controls_->switchControl.grab_focus();
}

}  // namespace installer
