// The application whose window has the keyboard focus, as the desktop names
// it: on X11 the focused window's WM_CLASS (instance name, then class name),
// on a Wayland compositor the activated toplevel's app_id. The names are the
// desktop's own spelling; callers compare them as they need.
//
// The backend is chosen at start with the keyboard-event backend
// (installDesktopBackends); tests install their own. Any thread may call.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FrontmostApplicationBackend {
 public:
  virtual ~FrontmostApplicationBackend() = default;
  // The focused application's names, most specific first; an empty list when
  // the focused window names no application. Failure says why, as a sentence
  // fragment for a log line (no display, no focused window, ...).
  virtual std::expected<std::vector<std::string>, std::string> frontmostApplicationNames() = 0;
};

std::shared_ptr<FrontmostApplicationBackend> frontmostApplicationBackend();
// Installs a backend; an empty pointer restores the default one, which knows
// no application.
void setFrontmostApplicationBackend(std::shared_ptr<FrontmostApplicationBackend> backend);

}  // namespace platform
