#include "UI/MainWindowController.h"

#include <gtkmm/application.h>

#include "UI/HelperLocalizations.h"
#include "platform/ProcessInfo.h"

namespace installer {

MainWindowController::MainWindowController(std::shared_ptr<HelperDaemonManager> manager,
                                           std::optional<platform::Error> packagingError)
    : manager_(std::move(manager)), packagingError_(std::move(packagingError)) {}

void MainWindowController::loadWindow() {
  if (platform::isRunningUnitTests()) return;
  window_ = std::make_unique<Gtk::ApplicationWindow>();
  window_->set_title(HelperLocalizations::pluginProductName());
  window_->set_default_size(420, 260);
  window_->set_resizable(false);

  content_.set_margin(24);
  title_.add_css_class("title-1");
  switch_.set_halign(Gtk::Align::CENTER);
  hint_.set_wrap(true);
  hint_.set_max_width_chars(48);
  hint_.set_justify(Gtk::Justification::CENTER);
  hint_.add_css_class("dim-label");
  for (Gtk::Widget* widget :
       std::initializer_list<Gtk::Widget*>{&title_, &switch_, &spinner_, &status_, &subStatus_, &hint_}) {
    content_.append(*widget);
  }
  window_->set_child(content_);
  viewController_ = std::make_shared<ViewController>(
      manager_, ViewController::Outlets{&title_, &switch_, &spinner_, &status_, &subStatus_,
                                        &hint_, window_.get()},
      packagingError_);
}

void MainWindowController::awakeFromNib() {
  if (platform::isRunningUnitTests()) {
    window_.reset();
    return;
  }
  // Dragging the background moves the window: GTK windows do this already.
  if (viewController_) viewController_->viewDidLoad();
}

void MainWindowController::showWindow(Gtk::Application& application) {
  if (!window_) return;
  application.add_window(*window_);
  // Centring is the window manager's choice under GTK 4; presenting asks it
  // to raise and focus the window.
  window_->present();
  switch_.grab_focus();
}

}  // namespace installer
