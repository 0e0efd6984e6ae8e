// Text input sources: the current keyboard input source and its Unicode key
// layout data (the "uchr" bytes), and the notice of a change of source.
//
// The backend is chosen at start (setInputSourceBackend); tests install one
// that reads the layout from a file. Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The distributed notification posted when the selected keyboard input source changes.
inline constexpr const char* kTISNotifySelectedKeyboardInputSourceChanged =
    "com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged";

struct KeyboardInputSource {
  std::string identifier;
  // The "uchr" data, or none (some input methods have none).
  std::optional<std::vector<std::uint8_t>> unicodeKeyLayoutData;
};

class InputSourceBackend {
 public:
  virtual ~InputSourceBackend() = default;
  // TISCopyCurrentKeyboardInputSource: none when there is no current source.
  virtual std::optional<KeyboardInputSource> currentKeyboardInputSource() = 0;
};

std::shared_ptr<InputSourceBackend> inputSourceBackend();
// Installs a backend; an empty pointer restores the default one.
void setInputSourceBackend(std::shared_ptr<InputSourceBackend> backend);

}  // namespace platform
