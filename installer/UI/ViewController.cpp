#include "UI/ViewController.h"

#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "RQFoundation/Utilities/DispatchQueueExtensions.h"
#include "UI/DisplayState.h"
#include "UI/HelperLocalizations.h"
#include "UI/Switch.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

namespace installer {
namespace {

// The installer's own name as the platform reports it, if it reports one.
std::optional<std::string> localizedApplicationName() {
  const auto& info = platform::Bundle::mainBundle()->infoDictionary();
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    if (auto it = info.find(key); it != info.end()) {
      if (const auto* name = it->second.stringValue(); name && !name->empty()) return *name;
    }
  }
  return std::nullopt;
}

void logResult(const char* finished, const char* failed,
               const std::optional<platform::Error>& error) {
  if (error) {
    platform::log(std::string(failed) + error->description());
  } else {
    platform::log(finished);
  }
}

}  // namespace

ViewController::ViewController(std::shared_ptr<HelperDaemonManager> manager, Outlets outlets,
                               std::optional<platform::Error> packagingError)
    : manager_(std::move(manager)), outlets_(outlets), packagingError_(std::move(packagingError)) {}

void ViewController::viewDidLoad() {
  std::string productName = HelperLocalizations::pluginProductName();
  if (outlets_.titleTextField) {
    outlets_.titleTextField->set_text(localizedApplicationName().value_or(productName));
  }
  if (outlets_.subStatusTextField) outlets_.subStatusTextField->set_text("");
  if (outlets_.hintTextField) {
    outlets_.hintTextField->set_text(
        HelperLocalizations::hintHelperPluginPurpose(productName, "Pindrake"));
  }
  if (outlets_.switchControl) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    outlets_.switchControl->setAction([weak](Switch& sender) {
      if (auto self = weak.lock()) self->toggleHelperInstallation(sender.isChecked());
    });
  }

  if (!manager_) {
    updateUI();
    return;
  }
  std::weak_ptr<ViewController> weak = weak_from_this();
  std::weak_ptr<HelperDaemonManager> weakManager = manager_;
  manager_->setOnStatusChange([weak, weakManager] {
    auto manager = weakManager.lock();
    if (!manager || weak.expired()) return;
    // Busy states show at once; settled ones after half a second.
    double delay = manager->status().isBusy() ? 0.0 : 0.5;
    RQFoundation::asyncAfter(platform::DispatchQueue::main(), delay, [weak] {
      if (auto self = weak.lock()) self->updateUI();
    });
  });
  updateUI();
}

void ViewController::updateUI() {
  auto state = manager_ ? displayState(manager_->status())
                        : DisplayState{false, false,
                                       packagingError_ ? packagingError_->localizedDescription()
                                                       : std::string()};
  if (!manager_) state.busy = false;
  if (outlets_.switchControl) {
    outlets_.switchControl->setChecked(state.checked);
    outlets_.switchControl->setEnabled(manager_ && !state.busy);
  }
  if (outlets_.statusTextField) outlets_.statusTextField->set_text(state.statusText);
  if (outlets_.progressIndicator) {
    if (state.busy) {
      outlets_.progressIndicator->start();
    } else {
      outlets_.progressIndicator->stop();
    }
  }
}

void ViewController::toggleHelperInstallation(bool checked) {
  if (!manager_) return;
  auto status = manager_->status();
  using Kind = HelperDaemonStatus::Kind;
  switch (status.kind()) {
    case Kind::installing:
    case Kind::uninstalling:
      return;
    case Kind::uninstalled:
      platform::log("Installing...");
      install(true);
      return;
    case Kind::installedAndRunning:
      if (!checked) {
        platform::log("Deinstalling...");
        uninstall();
      } else if (status.requiresUpdate()) {
        platform::log("Deinstalling...");
        std::weak_ptr<ViewController> weak = weak_from_this();
        uninstall([weak](bool succeeded) {
          auto self = weak.lock();
          if (!self || !succeeded) return;
          platform::log("Installing...");
          self->install(false);
        });
      } else {
        platform::log("Installing...");
        install(false);
      }
      return;
  }
}

void ViewController::install(bool presentErrors, std::function<void()> then) {
  std::weak_ptr<ViewController> weak = weak_from_this();
  manager_->install([weak, presentErrors, then](std::optional<platform::Error> error) {
    logResult("Installation finished", "Installation failed: ", error);
    auto self = weak.lock();
    if (self && error && presentErrors) self->presentError(*error);
    if (then) then();
  });
}

void ViewController::uninstall(std::function<void(bool)> then) {
  manager_->uninstall([then](std::optional<platform::Error> error) {
    logResult("Deinstallation finished", "Deinstallation failed: ", error);
    if (then) then(!error);
  });
}

void ViewController::presentError(const platform::Error& error) {
  lastPresentedError_ = error;
  if (!outlets_.window) return;
  auto* dialog = new Gtk::MessageDialog(*outlets_.window, error.localizedDescription(), false,
                                        Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, true);
  if (auto reason = error.localizedFailureReason(); !reason.empty()) {
    dialog->set_secondary_text(reason);
  }
  dialog->signal_response().connect([dialog](int) { delete dialog; });
  dialog->show();
}

}  // namespace installer
