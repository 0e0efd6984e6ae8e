// The window's content: fills the texts, follows the manager's status and
// turns the user's toggles into install, uninstall or update. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/connection.h>

#include "Daemon/HelperDaemonManager.h"
#include "platform/Error.h"

namespace Gtk {
class Label;
class Spinner;
class Window;
}  // namespace Gtk

namespace platform {
class Timer;
}

namespace installer {

class Switch;

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  // The outlets; any may be null (a test without a window has none).
  struct Outlets {
    Gtk::Label* titleTextField = nullptr;
    Switch* switchControl = nullptr;
    Gtk::Spinner* progressIndicator = nullptr;
    Gtk::Label* statusTextField = nullptr;
    Gtk::Label* subStatusTextField = nullptr;
    Gtk::Label* hintTextField = nullptr;
    Gtk::Window* window = nullptr;
  };

  // Without a manager (a damaged package) the window shows packagingError
  // and keeps the switch disabled.
  ViewController(std::shared_ptr<HelperDaemonManager> manager, Outlets outlets,
                 std::optional<platform::Error> packagingError = std::nullopt);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  void viewDidLoad();
  // The switch's action; checked is the state the user left it in.
  void toggleHelperInstallation(bool checked);
  void updateUI();

  // Shows an error to the user: a modal dialog on the view's window, or
  // application-modal when the view is in no window.
  void presentError(const platform::Error& error);
  // The error last presented (kept for tests, which have no window).
  const std::optional<platform::Error>& lastPresentedError() const { return lastPresentedError_; }

 private:
  void install(bool presentErrors, std::function<void()> then = {});
  void uninstall(std::function<void(bool succeeded)> then = {});
  void announceShownState(const std::string& line);
  void watchAgentWhileShown();

  std::shared_ptr<HelperDaemonManager> manager_;
  Outlets outlets_;
  std::optional<platform::Error> packagingError_;
  std::optional<platform::Error> lastPresentedError_;
  std::string lastAnnouncedState_;
  std::vector<sigc::connection> windowConnections_;
  std::shared_ptr<platform::Timer> refreshTimer_;
};

}  // namespace installer
