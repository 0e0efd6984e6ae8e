#include "FrontmostApplication.h"

#include <wayland-client.h>

#include <cstdint>

#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace platform::wayland_input {
namespace {

using Toplevel = WaylandFrontmostApplication::Toplevel;

void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* id) {
  static_cast<Toplevel*>(data)->pendingAppId = id ? id : "";
}
void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  bool activated = false;
  const auto* values = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  }
  static_cast<Toplevel*>(data)->pendingActivated = activated;
}
void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* toplevel = static_cast<Toplevel*>(data);
  toplevel->appId = toplevel->pendingAppId;
  toplevel->activated = toplevel->pendingActivated;
}
void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* toplevel = static_cast<Toplevel*>(data);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
  auto& list = toplevel->owner->toplevels_;
  list.remove_if([toplevel](const Toplevel& entry) { return &entry == toplevel; });
}
void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener{
    .title = title,
    .app_id = appId,
    .output_enter = outputEnter,
    .output_leave = outputLeave,
    .state = state,
    .done = done,
    .closed = closed,
    .parent = parent,
};

void newToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                 zwlr_foreign_toplevel_handle_v1* handle) {
  auto* owner = static_cast<WaylandFrontmostApplication*>(data);
  Toplevel& toplevel = owner->toplevels_.emplace_back();
  toplevel.owner = owner;
  toplevel.handle = handle;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, &toplevel);
}
void finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener{
    .toplevel = newToplevel,
    .finished = finished,
};

}  // namespace

WaylandFrontmostApplication::WaylandFrontmostApplication(std::shared_ptr<WaylandDesktop> desktop)
    : desktop_(std::move(desktop)) {
  desktop_->addConnectionClient(this);
}

WaylandFrontmostApplication::~WaylandFrontmostApplication() {
  desktop_->removeConnectionClient(this);
}

void WaylandFrontmostApplication::connectionOpened(WaylandConnection& connection) {
  manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      connection.bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
  if (manager_) zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
}

void WaylandFrontmostApplication::connectionClosing() {
  for (Toplevel& toplevel : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
  toplevels_.clear();
  if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
  manager_ = nullptr;
}

std::expected<std::vector<std::string>, std::string>
WaylandFrontmostApplication::frontmostApplicationNames() {
  std::expected<std::vector<std::string>, std::string> names =
      std::unexpected(std::string("no toplevel window is activated"));
  auto asked = desktop_->withConnection(
      [&](WaylandConnection& connection) -> std::expected<void, std::string> {
        if (!manager_)
          return std::unexpected(std::string("the compositor does not list its toplevel windows"));
        // What the compositor said before it handled this is read by then.
        if (!connection.roundtrip()) return std::unexpected(connection.failure());
        for (const Toplevel& toplevel : toplevels_) {
          if (!toplevel.activated) continue;
          names = toplevel.appId.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{toplevel.appId};
          break;
        }
        return {};
      });
  if (!asked) return std::unexpected(asked.error());
  return names;
}

}  // namespace platform::wayland_input
