#include "InputSource.h"

#include <xkbcommon/xkbcommon.h>

#include "linux/XkbHandles.h"
#include "linux/XkbLayout.h"

namespace platform::wayland_input {

WaylandInputSourceBackend::WaylandInputSourceBackend(std::shared_ptr<WaylandDesktop> desktop)
    : desktop_(std::move(desktop)) {}

std::optional<KeyboardInputSource> WaylandInputSourceBackend::currentKeyboardInputSource() {
  std::string keymapText = desktop_->currentKeymap();
  std::lock_guard lock(mutex_);
  if (keymapText.empty()) return std::nullopt;
  if (keymapText == renderedKeymap_) return rendered_;
  std::unique_ptr<xkb_context, linux_input::ContextUnref> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return std::nullopt;
  std::unique_ptr<xkb_keymap, linux_input::KeymapUnref> keymap(xkb_keymap_new_from_string(
      context.get(), keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  rendered_.reset();
  if (keymap) rendered_ = linux_input::inputSourceForKeymap(keymap.get(), 0);
  renderedKeymap_ = std::move(keymapText);
  return rendered_;
}

}  // namespace platform::wayland_input
