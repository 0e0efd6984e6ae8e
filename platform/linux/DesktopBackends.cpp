#include "platform/DesktopBackends.h"

#include <dlfcn.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DesktopModules.h"
#include "XkbLayout.h"
#include "platform/Accessibility.h"
#include "platform/InputSource.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessInfo.h"

namespace platform {

std::function<void()> desktop_modules::noticeOnLayoutChange(
    std::shared_ptr<InputSourceBackend> inputSource) {
  auto last = std::make_shared<std::optional<KeyboardInputSource>>(
      inputSource->currentKeyboardInputSource());
  return [inputSource, last] {
    auto current = inputSource->currentKeyboardInputSource();
    auto data = [](const std::optional<KeyboardInputSource>& source) {
      return source ? source->unicodeKeyLayoutData : std::nullopt;
    };
    if (data(current) == data(*last)) return;
    *last = std::move(current);
    NotificationCenter::defaultCenter().postNotificationName(
        kTISNotifySelectedKeyboardInputSourceChanged);
  };
}

namespace {

bool isSet(const char* name) {
  auto value = environmentValue(name);
  return value && !value->empty();
}

// A byte of this library's own data, by which the loader names this
// library's file. A function would not do: where a program built without PIE
// takes a function's address, that address is a stub in the program, and the
// loader would name the program, by however it was started.
const char kInThisLibrary = 0;

// The entry of the module with the given file name, opened from the folder
// that holds this library (so a build tree and an installed prefix alike);
// or what kept it from loading.
template <typename Entry>
std::expected<Entry*, std::string> moduleEntry(const char* fileName, const char* entryName) {
  Dl_info self{};
  if (!dladdr(&kInThisLibrary, &self) || !self.dli_fname || !*self.dli_fname) {
    return std::unexpected(std::string("the folder of libPlatform cannot be told"));
  }
  const auto path = std::filesystem::path(self.dli_fname).parent_path() / fileName;
  // Never closed: the backends it installs stay for the process's life.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::unexpected(std::string(dlerror()));
  void* entry = dlsym(module, entryName);
  if (!entry) return std::unexpected(std::string(dlerror()));
  return reinterpret_cast<Entry*>(entry);
}

// The portal's backends, when its module loads and the portal offers a
// keyboard; else none, and the reason is logged.
bool installPortalBackends() {
  auto entry = moduleEntry<decltype(relayInstallPortalBackends)>(RELAY_PORTAL_MODULE,
                                                                   "relayInstallPortalBackends");
  if (!entry) {
    log("Desktop: the RemoteDesktop portal is not used: its module cannot be loaded: " +
        entry.error());
    return false;
  }
  return (*entry)();
}

// A session whose keystrokes this process cannot post: nothing is trusted,
// and the prompt says why, once.
class UntrustedSession final : public AccessibilityBackend {
 public:
  explicit UntrustedSession(std::string why) : why_(std::move(why)) {}
  bool isProcessTrusted() override { return false; }
  bool promptTrustProcess() override {
    std::call_once(explained_, [this] {
      log("Accessibility: this process cannot post keystrokes, so it is not trusted: " + why_);
    });
    return false;
  }

 private:
  const std::string why_;
  std::once_flag explained_;
};

// Without a display server, the layout the system is configured for.
class ConfiguredInputSource final : public InputSourceBackend {
 public:
  std::optional<KeyboardInputSource> currentKeyboardInputSource() override {
    return linux_input::inputSourceForLayoutNames(linux_input::configuredLayoutNames(
        [](const char* name) { return environmentValue(name); }, linux_input::kSystemKeyboardConfiguration));
  }
};

void installUntrustedSession(std::string why) {
  setAccessibilityBackend(std::make_shared<UntrustedSession>(std::move(why)));
  setInputSourceBackend(std::make_shared<ConfiguredInputSource>());
}

// The session's module (of the "X11" or "Wayland" backends) did not load.
void installUntrustedForUnloadableModule(const std::string& backends, const std::string& why) {
  log("Desktop: the " + backends + " backends cannot be loaded: " + why);
  installUntrustedSession("the " + backends + " backends cannot be loaded (" + why + ")");
}

// The X server of DISPLAY, through XTEST, when its module loads.
void installX11Backends() {
  if (!isSet("DISPLAY")) {
    log("Desktop: there is no X display (DISPLAY is not set) and no Wayland display "
        "(WAYLAND_DISPLAY is not set), so no desktop backend is installed");
    return installUntrustedSession(
        "no X display (DISPLAY is not set) and no Wayland display (WAYLAND_DISPLAY is not set). "
        "It needs an X11 session (or XWayland) whose server has the XTEST extension, or a "
        "Wayland compositor with a virtual keyboard or a RemoteDesktop portal; there is nothing "
        "to grant.");
  }
  auto entry =
      moduleEntry<decltype(relayInstallX11Backends)>(RELAY_X11_MODULE, "relayInstallX11Backends");
  if (!entry) return installUntrustedForUnloadableModule("X11", entry.error());
  (*entry)();
}

}  // namespace

// The backends in their order of choice. On Wayland a desktop's own way in
// comes before XWayland, which reaches only X11 windows:
// 1. the compositor's virtual keyboard (sway and the other wlroots-based
//    compositors);
// 2. the desktop's RemoteDesktop portal;
// 3. a compositor that offers neither is still the session's desktop: the
//    agent is not trusted there and says what is missing, rather than type
//    into XWayland windows only; so is a compositor that does not answer yet
//    when there is no X display either (it is connected to once it does);
// 4. the X server of DISPLAY.
void installDesktopBackends() {
  static bool installed = false;
  if (installed) return;
  installed = true;

  if (isSet("WAYLAND_DISPLAY")) {
    auto entry = moduleEntry<decltype(relayInstallWaylandBackends)>(
        RELAY_WAYLAND_MODULE, "relayInstallWaylandBackends");
    if (!entry) return installUntrustedForUnloadableModule("Wayland", entry.error());
    if ((*entry)(&installPortalBackends, isSet("DISPLAY"))) return;
  } else if (environmentValue("XDG_SESSION_TYPE") == "wayland" && installPortalBackends()) {
    return;
  }
  installX11Backends();
}

}  // namespace platform
