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

WaylandFrontmostApplication::WaylandFrontmostApplication(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

WaylandFrontmostApplication::~WaylandFrontmostApplication() {
  std::lock_guard lock(mutex_);
  disconnect();
}

void WaylandFrontmostApplication::disconnect() {
  for (Toplevel& toplevel : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
  toplevels_.clear();
  if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
  manager_ = nullptr;
  connection_.reset();
}

std::expected<void, std::string> WaylandFrontmostApplication::ensureConnected() {
  if (connection_ && connection_->isAlive()) return {};
  disconnect();
  auto opened = WaylandConnection::open(displayName_);
  if (!opened) return std::unexpected(opened.error());
  connection_ = std::move(*opened);
  manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      connection_->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
  if (!manager_) {
    connection_.reset();
    return std::unexpected(std::string("the compositor does not list its toplevel windows"));
  }
  zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
  return {};
}

std::expected<std::vector<std::string>, std::string>
WaylandFrontmostApplication::frontmostApplicationNames() {
  std::lock_guard lock(mutex_);
  if (auto ready = ensureConnected(); !ready) return std::unexpected(ready.error());
  // The first round trip announces the toplevels, the second their state.
  for (int i = 0; i < 2; ++i) {
    if (!connection_->roundtrip()) {
      std::string why = connection_->failure();
      disconnect();
      return std::unexpected(why);
    }
  }
  for (const Toplevel& toplevel : toplevels_) {
    if (toplevel.activated) {
      if (toplevel.appId.empty()) return std::vector<std::string>{};
      return std::vector<std::string>{toplevel.appId};
    }
  }
  return std::unexpected(std::string("no toplevel window is activated"));
}

}  // namespace platform::wayland_input
