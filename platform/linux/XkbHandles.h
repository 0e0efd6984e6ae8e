// Inside the platform layer: owning handles for xkbcommon's objects.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace platform::linux_input {

struct ContextUnref {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

}  // namespace platform::linux_input
