/*
 * Runs a D-Bus service on a thread with its own main context and its own bus connection. Each
 * method call enters one handler, which records it, runs the test's action and then answers, parks
 * or drops it. Tests change the behaviour from their own thread through maps guarded by one mutex,
 * while replies to parked calls are sent by the service thread, to which release() passes the
 * work. The constructor returns only when it is known whether the name was obtained, and the
 * destructor stops the loop and joins the thread.
 */
#include "HelperServiceDouble.h"

#include <gio/gio.h>

#include <future>

#include "Daemon/XPCServiceProtocol.h"
#include "platform/ThreadSanitizer.h"
#include "platform/XPCConnection.h"

namespace installer::testing {

struct HelperServiceDouble::Impl {
  std::string serviceName;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  // Guards the containers below except unanswered, which only the service thread touches. The
  // context and loop pointers are written before the constructor's promise is fulfilled, so later
  // readers see them without the lock.
  mutable std::mutex mutex;
  std::condition_variable called;
  std::vector<std::string> calls;
  std::map<std::string, std::pair<Answer, Failure>> answers;
  std::map<std::string, std::function<void()>> actions;
  std::map<std::string, bool> held;
  // A multimap because a method can arrive several times while held. Equal keys keep their
  // insertion order, so a release answers them in order of arrival.
  std::multimap<std::string, GDBusMethodInvocation*> waiting;
  std::vector<GDBusMethodInvocation*> unanswered;

  // Copies the chosen answer under the lock and replies outside it; a method without an entry
  // succeeds. GDBus hands the invocation to the handler, and returning a value consumes it, so an
  // invocation that gets no reply has to be kept for a later unref.
  void answer(const std::string& method, GDBusMethodInvocation* invocation) {
    std::pair<Answer, Failure> how{Answer::succeed, {}};
    {
      std::lock_guard lock(mutex);
      if (auto it = answers.find(method); it != answers.end()) how = it->second;
    }
    switch (how.first) {
      case Answer::succeed:
        // Both replies have the same shape: a failure flag, then domain, code and description. A
        // default Failure gives (true, "Helper.Error", 1, "The helper refused."). The code is
        // passed as gint64 because "x" reads 64 bits from the variable arguments, and a plain int
        // would not match.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(bsxs)", FALSE, "", gint64{0}, ""));
        return;
      case Answer::fail:
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(bsxs)", TRUE, how.second.domain.c_str(),
                                      gint64{how.second.code}, how.second.description.c_str()));
        return;
      case Answer::never:
        unanswered.push_back(invocation);
        return;
    }
  }

  static void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* methodName, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string method = methodName;
    std::function<void()> action;
    bool wait = false;
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back(method);
      if (auto it = self->actions.find(method); it != self->actions.end()) action = it->second;
      // Whether the call is parked is settled here, before the action runs. The answer is looked
      // up after the action, so an action that calls setAnswer() still affects this very call.
      wait = self->held[method];
      if (wait) self->waiting.emplace(method, invocation);
    }
    self->called.notify_all();
    // Runs without the lock, so an action may call back into the double. The waiters have already
    // been notified, so waitForCalls() can return while the action is still running.
    if (action) action();
    if (method == XPCServiceProtocol::kTerminateFileUtility) {
      g_object_unref(invocation);  // one-way: nobody waits for an answer
      return;
    }
    if (!wait) self->answer(method, invocation);
  }
};

HelperServiceDouble::HelperServiceDouble(std::string serviceName)
    : impl_(std::make_unique<Impl>()) {
  impl_->serviceName = std::move(serviceName);
  std::promise<bool> ready;
  thread_ = std::thread([impl = impl_.get(), &ready] {
    impl->context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when the object is
    // registered. Without this push before the registration, handle() would not run in this loop.
    g_main_context_push_thread_default(impl->context);
    impl->loop = g_main_loop_new(impl->context, FALSE);
    // A connection of its own (not the process's shared one), so that its
    // name goes away with it, as a helper process's would.
    GDBusConnection* bus = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml(XPCServiceProtocol::introspectionXML(), nullptr);
    bool owned = false;
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {&Impl::handle, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, platform::kXPCServiceObjectPath, node->interfaces[0],
                                        &vtable, impl, nullptr, nullptr);
      // The object is registered before the name is requested, so a client that sees the name also
      // finds the object. A failed call gives a null reply and leaves owned false, as does a name
      // that is already taken.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", impl->serviceName.c_str(), 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    ready.set_value(owned);
    if (owned) g_main_loop_run(impl->loop);
    for (auto* invocation : impl->unanswered) g_object_unref(invocation);
    for (auto& [method, invocation] : impl->waiting) g_object_unref(invocation);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(impl->loop);
    g_main_context_pop_thread_default(impl->context);
    g_main_context_unref(impl->context);
  });
  serving_ = ready.get_future().get();
  if (!serving_) {
    // Without the name the thread skips its loop and frees it. Joining here makes the destructor's
    // joinable() check false, so it does not touch that loop.
    thread_.join();
  }
}

HelperServiceDouble::~HelperServiceDouble() {
  if (thread_.joinable()) {
    g_main_loop_quit(impl_->loop);
    thread_.join();
  }
}

void HelperServiceDouble::setAnswer(const std::string& method, Answer answer, Failure failure) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[method] = {answer, std::move(failure)};
}

void HelperServiceDouble::setAnswer(const std::string& method, Answer answer) {
  setAnswer(method, answer, Failure());
}

void HelperServiceDouble::setAction(const std::string& method, std::function<void()> action) {
  std::lock_guard lock(impl_->mutex);
  impl_->actions[method] = std::move(action);
}

void HelperServiceDouble::hold(const std::string& method) {
  std::lock_guard lock(impl_->mutex);
  impl_->held[method] = true;
}

void HelperServiceDouble::release(const std::string& method) {
  {
    std::lock_guard lock(impl_->mutex);
    // Cleared before the parked calls are collected. Calls arriving from now on are answered at
    // once, and those already parked are picked up below, so none is left between the two.
    impl_->held[method] = false;
  }
  // The thread has already released its context when it is not serving.
  if (!serving_) return;
  struct Release {
    Impl* impl;
    std::string method;
  };
  auto* handed = new Release{impl_.get(), method};
  RELAY_TSAN_RELEASE(handed);
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        RELAY_TSAN_ACQUIRE(data);
        auto* release = static_cast<Release*>(data);
        std::vector<GDBusMethodInvocation*> invocations;
        {
          std::lock_guard lock(release->impl->mutex);
          auto [begin, end] = release->impl->waiting.equal_range(release->method);
          // The invocations are copied out first because answer() locks the same mutex, which is
          // not recursive.
          for (auto it = begin; it != end; ++it) invocations.push_back(it->second);
          release->impl->waiting.erase(begin, end);
        }
        for (auto* invocation : invocations) release->impl->answer(release->method, invocation);
        return G_SOURCE_REMOVE;
      },
      handed, [](gpointer data) {
        RELAY_TSAN_ACQUIRE(data);
        delete static_cast<Release*>(data);
      });
}

std::vector<std::string> HelperServiceDouble::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

bool HelperServiceDouble::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Counts the messages since construction, not since this call; false means the timeout passed
  // first.
  return impl_->called.wait_for(lock, timeout, [&] { return impl_->calls.size() >= count; });
}

}  // namespace installer::testing
