// How the window shows a status: busy or not, the switch on or off, and the
// status line.
#pragma once

#include <string>

#include "Daemon/HelperDaemonStatus.h"

namespace installer {

struct DisplayState {
  bool busy;
  bool checked;
  std::string statusText;
  friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

DisplayState displayState(HelperDaemonStatus status);

}  // namespace installer
