// The distributed notification center: system-wide notices by name (such as
// the change of keyboard input source), delivered to the observers that
// registered for that name.
//
// Any thread may post, add or remove. Handlers always run on the main run
// loop, after the post has returned, in the order the observers were added.
// An observer removed on the main thread is never called afterwards, even
// for a notice posted before its removal; so an object that removes itself in
// its destructor (on the main thread) may capture itself raw in its handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

struct Notification {
  std::string name;
  // The sender's name, or none.
  std::optional<std::string> object;
  // A JSON object (possibly empty).
  nlohmann::json userInfo = nlohmann::json::object();

  // The text form used in log lines.
  std::string description() const;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification& notification)>;

  // NSDistributedNotificationCenter's default center.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers handler for notices named name; with an object, only for that
  // sender, without one for any sender. observer identifies the
  // registration for removal and is never dereferenced.
  void addObserver(const void* observer, std::string name, std::optional<std::string> object,
                   Handler handler);
  // Removes every registration of observer, for all names.
  void removeObserver(const void* observer);
  // Removes observer's registrations for one name.
  void removeObserver(const void* observer, const std::string& name);

  void postNotification(Notification notification);
  void postNotificationName(std::string name, std::optional<std::string> object = std::nullopt,
                            nlohmann::json userInfo = nlohmann::json::object());

 private:
  struct State;
  // Shared with deliveries still queued, so that a center may go first.
  std::shared_ptr<State> state_;
};

}  // namespace platform
