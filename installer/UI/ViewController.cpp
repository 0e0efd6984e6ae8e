#include "UI/ViewController.h"

#include <gdkmm/frameclock.h>
#include <gtk/gtk.h>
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
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"

namespace installer {
namespace {

// The installer's own name as the platform reports it, if it reports one.
std::optional<std::string> localizedApplicationName() {
  const auto& info = platform::Bundle::mainBundle()->infoDictionary();
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    if (auto it = info.find(key); it != info.end()) {
      // An empty name counts as missing, so the next key gets its turn.
      if (const auto* name = it->second.stringValue(); name && !name->empty()) return *name;
    }
  }
  return std::nullopt;
}

// With RELAY_INSTALLER_LOG_STATUS set (and not "0") the installer logs what
// its window shows whenever that changes, for scripts and tests that watch
// the window from outside.
bool shownStateLogging() {
  auto value = platform::environmentValue("RELAY_INSTALLER_LOG_STATUS");
  return value && !value->empty() && *value != "0";
}

// Runs block once the window has painted its next frame (after it has been
// mapped, if it is not yet), so that what the line says is on screen.
void whenPainted(Gtk::Window& window, std::function<void()> block) {
  // Without a mapped window there is no frame to wait for, so the function starts over when the
  // map signal arrives.
  if (!window.get_mapped() || !window.get_frame_clock()) {
    // The handler has to disconnect itself, but its connection exists only after connect()
    // returns; the shared holder lets it reach the value assigned later.
    auto connection = std::make_shared<sigc::connection>();
    *connection = window.signal_map().connect([&window, connection, block] {
      connection->disconnect();
      whenPainted(window, block);
    });
    return;
  }
  struct Pending {
    std::function<void()> block;
    GdkFrameClock* clock;
    gulong handler = 0;
  };
  // The signal's closure owns this object and deletes it through the destroy notify, either when
  // the handler disconnects itself or when the clock goes away first.
  auto* pending = new Pending{std::move(block), window.get_frame_clock()->gobj()};
  pending->handler = g_signal_connect_data(
      pending->clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* self = static_cast<Pending*>(data);
        self->block();
        // Frees self once the handler has returned.
        g_signal_handler_disconnect(self->clock, self->handler);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      G_CONNECT_DEFAULT);
  // An idle window may paint no further frame by itself, and the block would then keep waiting.
  window.queue_draw();
}

// How often a shown window asks again whether the agent runs: the agent can
// stop or be started without the window (a crash, a terminal, a second
// installer window).
constexpr std::chrono::seconds kStatusRefreshInterval{2};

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

ViewController::~ViewController() {
  for (auto& connection : windowConnections_) connection.disconnect();
  if (refreshTimer_) refreshTimer_->invalidate();
}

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
  watchAgentWhileShown();
  updateUI();
}

void ViewController::watchAgentWhileShown() {
  if (!outlets_.window) return;
  auto& window = *outlets_.window;
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto refresh = [weak] {
    if (auto self = weak.lock()) self->manager_->refreshStatus();
  };
  windowConnections_.push_back(
      window.property_is_active().signal_changed().connect([&window, refresh] {
        if (window.is_active()) refresh();
      }));
  auto startTimer = [this, refresh] {
    if (refreshTimer_) return;
    refreshTimer_ = platform::Timer::scheduled(platform::RunLoop::main(), kStatusRefreshInterval,
                                               true, [refresh](platform::Timer&) { refresh(); });
  };
  windowConnections_.push_back(window.signal_map().connect(startTimer));
  windowConnections_.push_back(window.signal_unmap().connect([this] {
    if (refreshTimer_) refreshTimer_->invalidate();
    refreshTimer_.reset();
  }));
  if (window.get_mapped()) startTimer();
}

void ViewController::updateUI() {
  auto state = manager_ ? displayState(manager_->status())
                        : DisplayState{false, false,
                                       packagingError_ ? packagingError_->localizedDescription()
                                                       : std::string()};
  if (!manager_) state.busy = false;
  if (outlets_.switchControl) {
    // setChecked sends no action, so refreshing the window cannot start an install or uninstall.
    outlets_.switchControl->setChecked(state.checked);
    const bool enabled = manager_ && !state.busy;
    outlets_.switchControl->setEnabled(enabled);
    // A disabled switch loses the keyboard focus; give it back, so that a
    // keyboard user can toggle again without hunting for it.
    if (enabled && outlets_.window && !outlets_.window->get_focus()) {
      outlets_.switchControl->grab_focus();
    }
  }
  if (outlets_.statusTextField) outlets_.statusTextField->set_text(state.statusText);
  if (outlets_.progressIndicator) {
    if (state.busy) {
      outlets_.progressIndicator->start();
    } else {
      outlets_.progressIndicator->stop();
    }
  }
  if (shownStateLogging()) {
    // For a running agent that needs no update, the default English text gives: Window shows
    // "Plugin is installed.", switch on, enabled.
    announceShownState("Window shows \"" + state.statusText + "\", switch " +
                       (state.checked ? "on" : "off") + ", " +
                       (manager_ && !state.busy ? "enabled" : "disabled"));
  }
}

void ViewController::announceShownState(const std::string& line) {
  // Only a repeat of the previous line is dropped; a state that returns after a different one is
  // logged again.
  if (line == lastAnnouncedState_) return;
  lastAnnouncedState_ = line;
  if (!outlets_.window) {
    platform::log(line);
    return;
  }
  // The line is captured by value because painting happens after the caller's string is gone.
  whenPainted(*outlets_.window, [line] { platform::log(line); });
}

void ViewController::toggleHelperInstallation(bool checked) {
  if (!manager_) return;
  auto status = manager_->status();
  using Kind = HelperDaemonStatus::Kind;
  switch (status.kind()) {
    case Kind::installing:
    case Kind::uninstalling:
      // An operation is already under way, so a toggle starts no second one.
      return;
    case Kind::uninstalled:
      platform::log("Installing...");
      // Here the toggle always means install, whatever checked says.
      install(true);
      return;
    case Kind::installedAndRunning:
      if (!checked) {
        platform::log("Deinstalling...");
        uninstall();
      } else if (status.requiresUpdate()) {
        // The update path: displayState shows an outdated agent as off, so switching it on arrives
        // here. The old agent is removed before the packaged one is installed.
        platform::log("Deinstalling...");
        std::weak_ptr<ViewController> weak = weak_from_this();
        uninstall([weak](bool succeeded) {
          auto self = weak.lock();
          // A failed removal ends the update here, leaving the failure in the log and installing
          // nothing.
          if (!self || !succeeded) return;
          platform::log("Installing...");
          self->install(false);
        });
      } else {
        platform::log("Installing...");
        // With presentErrors false a failure is logged but opens no dialog.
        install(false);
      }
      return;
  }
}

void ViewController::install(bool presentErrors, std::function<void()> then) {
  std::weak_ptr<ViewController> weak = weak_from_this();
  // The result is logged even if the controller is gone by then; only the dialog needs it. A given
  // then runs after success and failure alike.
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
    // Passes true when there was no error, which the update path uses to decide whether to go on.
    if (then) then(!error);
  });
}

void ViewController::presentError(const platform::Error& error) {
  lastPresentedError_ = error;
  // Without a window and without the toolkit (the unit tests) there is
  // nowhere to present it.
  if (!outlets_.window && !gtk_is_initialized()) return;
  auto* dialog = new Gtk::MessageDialog(error.localizedDescription(), false,
                                        Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, true);
  // On the view's window when it is in one; otherwise modal to the whole
  // application, which has no other window to keep working in.
  if (outlets_.window) dialog->set_transient_for(*outlets_.window);
  if (auto reason = error.localizedFailureReason(); !reason.empty()) {
    dialog->set_secondary_text(reason);
  }
  dialog->signal_response().connect([dialog](int) { delete dialog; });
  dialog->show();
  if (shownStateLogging()) {
    whenPainted(*dialog, [text = error.localizedDescription()] {
      platform::log("Window presents the error \"" + text + "\"");
    });
  }
}

}  // namespace installer
