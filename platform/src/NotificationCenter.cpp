/*
 * Delivers named notifications to registered handlers through the main run loop. Posting collects
 * the matching registrations under the state mutex and hands them over as one block, which looks
 * each one up by id again before calling its handler. The block shares ownership of the state, so
 * a pending delivery stays valid even if the center is destroyed first. Handlers run without the
 * mutex held and may therefore add or remove observers.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/RunLoop.h"

namespace platform {

std::string Notification::description() const {
  std::string text = "Notification {name = " + name;
  if (object) text += "; object = " + *object;
  if (userInfo.is_object() && !userInfo.empty()) text += "; userInfo = " + userInfo.dump();
  text += "}";
  return text;
}

struct NotificationCenter::State {
  struct Registration {
    std::uint64_t id;
    // Serves as an identity to compare with and isn't dereferenced here.
    const void* observer;
    std::string name;
    std::optional<std::string> object;
    // Shared with pending deliveries, so that removing a registration doesn't destroy a handler
    // while it runs.
    std::shared_ptr<Handler> handler;
  };

  bool isRegistered(std::uint64_t id) const {
    std::lock_guard lock(mutex);
    return std::any_of(registrations.begin(), registrations.end(),
                       [&](const Registration& entry) { return entry.id == id; });
  }

  mutable std::mutex mutex;
  std::vector<Registration> registrations;
  // An observer that is removed and added again gets a new id, so a delivery collected for its old
  // registration skips it.
  std::uint64_t nextId = 1;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Allocated once and not deleted, so code that runs during static destruction can still use it.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

void NotificationCenter::addObserver(const void* observer, std::string name,
                                     std::optional<std::string> object, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->registrations.push_back(
      State::Registration{state_->nextId++, observer, std::move(name), std::move(object),
                          std::make_shared<Handler>(std::move(handler))});
}

void NotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->registrations,
                [&](const State::Registration& entry) { return entry.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->registrations, [&](const State::Registration& entry) {
    return entry.observer == observer && entry.name == name;
  });
}

void NotificationCenter::postNotification(Notification notification) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->registrations) {
      if (entry.name != notification.name) continue;
      // A registration without an object accepts any; one for "a" accepts a post with "a" but not
      // one with "b" or with no object.
      if (entry.object && entry.object != notification.object) continue;
      targets.emplace_back(entry.id, entry.handler);
    }
  }
  if (targets.empty()) return;
  // One block for all targets keeps their order; each is checked again at
  // delivery, so that a removal between post and delivery is honoured.
  RunLoop::main()->perform(
      [state = state_, targets = std::move(targets), notification = std::move(notification)] {
        for (const auto& [id, handler] : targets) {
          if (state->isRegistered(id)) (*handler)(notification);
        }
      });
}

void NotificationCenter::postNotificationName(std::string name, std::optional<std::string> object,
                                              nlohmann::json userInfo) {
  postNotification(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
