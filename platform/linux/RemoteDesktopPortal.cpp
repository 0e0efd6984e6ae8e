#include "RemoteDesktopPortal.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/Log.h"
#include "platform/ThreadSanitizer.h"

namespace platform::linux_input {
namespace {

constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::int32_t kShiftL = 0xFFE1;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

GVariant* emptyOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

std::string messageOf(GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// The bus name as the portal spells it in request and session paths: the
// unique name without its colon, dots turned into underscores.
std::string senderPathElement(const char* uniqueName) {
  std::string element = uniqueName ? uniqueName : "";
  if (!element.empty() && element.front() == ':') element.erase(0, 1);
  for (char& c : element) {
    if (c == '.') c = '_';
  }
  return element;
}

std::string reasonForResponse(std::uint32_t code) {
  switch (code) {
    case 1:
      return "the user cancelled the request";
    case 2:
      return "the desktop refused the request";
    default:
      return "the request ended with response code " + std::to_string(code);
  }
}

}  // namespace

struct RemoteDesktopPortal::Impl {
  enum class State { idle, starting, started };

  Settings settings;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  std::string sender;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::idle;
  std::string sessionPath;
  std::optional<Description> description;
  // Raised each time a session ends (written on the loop thread): the answers
  // of requests made for an earlier session, or of an earlier owner of the
  // portal's name, are ignored.
  std::uint64_t generation = 0;
  // When the start being asked for stops being waited for.
  std::chrono::steady_clock::time_point startDeadline{};

  // Loop thread only.
  unsigned tokenCounter = 0;
  guint closedSubscription = 0;
  guint nameWatch = 0;
  std::string portalOwner;
  std::set<guint> responseSubscriptions;
  int outstanding = 0;
  bool stopping = false;

  ~Impl() {
    if (connection) g_object_unref(connection);
    if (cancellable) g_object_unref(cancellable);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs work on the loop thread.
  void invoke(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    RELAY_TSAN_RELEASE(heap);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          RELAY_TSAN_ACQUIRE(data);
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) {
          RELAY_TSAN_ACQUIRE(data);
          delete static_cast<std::function<void()>*>(data);
        });
  }

  GVariant* callSync(const char* interface, const char* method, GVariant* parameters,
                     const GVariantType* replyType, std::string* why,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, settings.portalName.c_str(), kDesktopPath, interface, method, parameters,
        replyType, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.value_or(settings.callTimeout).count()), nullptr, &raw);
    OwnedError error(raw);
    if (!reply && why) *why = messageOf(raw);
    return reply;
  }

  // An asynchronous call whose completion runs on the loop thread.
  void callAsync(const char* interface, const char* method, GVariant* parameters,
                 std::function<void(GVariant* reply, GError* error)> done) {
    struct Call {
      Impl* impl;
      std::function<void(GVariant*, GError*)> done;
    };
    ++outstanding;
    g_dbus_connection_call(
        connection, settings.portalName.c_str(), kDesktopPath, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(settings.callTimeout.count()),
        cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* raw = nullptr;
          OwnedVariant reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          OwnedError error(raw);
          Impl* impl = call->impl;
          --impl->outstanding;
          if (!impl->stopping) call->done(reply.get(), raw);
          impl->quitWhenIdle();
        },
        new Call{this, std::move(done)});
  }

  void quitWhenIdle() {
    if (stopping && outstanding == 0) g_main_loop_quit(loop);
  }

  // A portal request: subscribes to the Response of the request object the
  // call will create (its path follows from the handle token), then calls.
  void request(std::uint64_t forGeneration, const char* method,
               std::function<GVariant*(GVariantBuilder* options)> arguments,
               std::function<void(std::uint32_t code, GVariant* results)> onResponse,
               std::function<void(const std::string& why)> onError) {
    const std::string token = "relay_paste_" + std::to_string(++tokenCounter);
    const std::string path = std::string(kDesktopPath) + "/request/" + sender + "/" + token;
    struct Pending {
      Impl* impl;
      guint subscription = 0;
      std::function<void(std::uint32_t, GVariant*)> onResponse;
    };
    auto* pending = new Pending{this, 0, std::move(onResponse)};
    pending->subscription = g_dbus_connection_signal_subscribe(
        connection, settings.portalName.c_str(), kRequestInterface, "Response", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          std::uint32_t code = 0;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          OwnedVariant owned(results);
          auto onResponse = std::move(pending->onResponse);
          // Unsubscribing frees `pending`; what is needed has been moved out.
          pending->impl->responseSubscriptions.erase(pending->subscription);
          g_dbus_connection_signal_unsubscribe(connection, pending->subscription);
          onResponse(code, results);
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    const guint subscription = pending->subscription;
    responseSubscriptions.insert(subscription);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* parameters = arguments(&options);
    callAsync(
        kRemoteDesktopInterface, method, parameters,
        [this, forGeneration, subscription, onError = std::move(onError), method](
            GVariant* reply, GError* error) {
          if (reply) return;
          if (responseSubscriptions.erase(subscription) != 0) {
            g_dbus_connection_signal_unsubscribe(connection, subscription);
          }
          if (forGeneration == generation) {
            onError(std::string(method) + " failed: " + messageOf(error));
          }
        });
  }

  // Drops the Responses still awaited: they belong to the session that ends.
  void dropResponses() {
    for (guint subscription : std::exchange(responseSubscriptions, {})) {
      g_dbus_connection_signal_unsubscribe(connection, subscription);
    }
  }

  // The steps of a start, on the loop thread ------------------------------------

  void beginStart(std::uint64_t forGeneration) {
    // The session the start was asked for ended before it got here.
    if (forGeneration != generation) return;
    const std::string sessionToken = "relay_paste_session_" + std::to_string(++tokenCounter);
    request(
        forGeneration, "CreateSession",
        [&](GVariantBuilder* options) {
          g_variant_builder_add(options, "{sv}", "session_handle_token",
                                g_variant_new_string(sessionToken.c_str()));
          return g_variant_new("(a{sv})", options);
        },
        [this, forGeneration](std::uint32_t code, GVariant* results) {
          if (code != 0) return fail("CreateSession: " + reasonForResponse(code));
          const char* handle = nullptr;
          if (!g_variant_lookup(results, "session_handle", "&s", &handle) || !handle ||
              !g_variant_is_object_path(handle)) {
            return fail("CreateSession answered no session handle");
          }
          sessionCreated(forGeneration, handle);
        },
        [this](const std::string& why) { fail(why); });
  }

  void sessionCreated(std::uint64_t forGeneration, const std::string& path) {
    {
      std::lock_guard lock(mutex);
      sessionPath = path;
    }
    closedSubscription = g_dbus_connection_signal_subscribe(
        connection, settings.portalName.c_str(), kSessionInterface, "Closed", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Impl*>(data)->sessionClosed(); },
        this, nullptr);

    std::uint32_t version = 0;
    {
      std::lock_guard lock(mutex);
      if (description) version = description->version;
    }
    std::optional<std::string> token;
    if (version >= 2 && settings.loadRestoreToken) token = settings.loadRestoreToken();
    if (token && token->empty()) token.reset();
    log(std::string("RemoteDesktop portal: asking for a keyboard session") +
        (token ? ", with the restore token of an earlier one" : ""));
    request(
        forGeneration, "SelectDevices",
        [&](GVariantBuilder* options) {
          g_variant_builder_add(options, "{sv}", "types",
                                g_variant_new_uint32(kRemoteDesktopKeyboard));
          if (version >= 2) {
            // Kept until the user revokes it, so that the consent is asked once.
            g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(2));
            if (token) {
              g_variant_builder_add(options, "{sv}", "restore_token",
                                    g_variant_new_string(token->c_str()));
            }
          }
          return g_variant_new("(oa{sv})", path.c_str(), options);
        },
        [this, forGeneration](std::uint32_t code, GVariant*) {
          if (code != 0) return fail("SelectDevices: " + reasonForResponse(code));
          startSession(forGeneration);
        },
        [this](const std::string& why) { fail(why); });
  }

  void startSession(std::uint64_t forGeneration) {
    std::string path;
    {
      std::lock_guard lock(mutex);
      path = sessionPath;
    }
    request(
        forGeneration, "Start",
        [&](GVariantBuilder* options) {
          return g_variant_new("(osa{sv})", path.c_str(), "", options);
        },
        [this, forGeneration](std::uint32_t code, GVariant* results) {
          if (code != 0) return fail(reasonForResponse(code));
          std::uint32_t devices = 0;
          g_variant_lookup(results, "devices", "u", &devices);
          if (!(devices & kRemoteDesktopKeyboard)) {
            return fail("the session was started without the keyboard");
          }
          const char* token = nullptr;
          if (g_variant_lookup(results, "restore_token", "&s", &token) && token && *token &&
              settings.saveRestoreToken) {
            settings.saveRestoreToken(token);
          }
          started(forGeneration);
        },
        [this](const std::string& why) { fail(why); });
  }

  void started(std::uint64_t forGeneration) {
    std::string path;
    {
      std::lock_guard lock(mutex);
      path = sessionPath;
    }
    // The first key of a fresh session can be lost while the desktop sets up
    // its device; a modifier tapped now takes that loss. Each key waits for
    // the portal's reply before the next goes out, because the portal may
    // handle calls that are in flight together in any order: the tap must be
    // over before a paste can see the session as started.
    warmUp(forGeneration, path, true);
  }

  void warmUp(std::uint64_t forGeneration, const std::string& path, bool pressed) {
    callAsync(
        kRemoteDesktopInterface, "NotifyKeyboardKeysym",
        g_variant_new("(o@a{sv}iu)", path.c_str(), emptyOptions(), kShiftL, pressed ? 1u : 0u),
        [this, forGeneration, path, pressed](GVariant*, GError*) {
          // Ended while the tap was on its way.
          if (forGeneration != generation) return;
          if (pressed) return warmUp(forGeneration, path, false);
          {
            std::lock_guard lock(mutex);
            state = State::started;
          }
          log("RemoteDesktop portal: the keyboard session started");
          changed.notify_all();
        });
  }

  void fail(const std::string& why) {
    log("RemoteDesktop portal: no keyboard session: " + why);
    endSession(true);
  }

  // Logged once the state has changed, so that whoever reads the line sees
  // the session as gone.
  void sessionClosed() {
    endSession(false);
    log("RemoteDesktop portal: the keyboard session closed");
  }

  // The portal's name has lost its owner or has a new one: the session and
  // the requests of the old owner are gone with it, without a Closed, and the
  // new owner may be of another version. A connection that closes (the bus
  // went away) counts as the owner gone.
  void portalOwnerChanged(const char* owner) {
    const std::string now = owner ? owner : "";
    const bool lost = !portalOwner.empty() && portalOwner != now;
    portalOwner = now;
    if (!lost) return;
    endSession(false, true);
    log("RemoteDesktop portal: the desktop portal went away; its keyboard session ended");
  }

  void endSession(bool closeIt, bool forgetDescription = false) {
    if (closedSubscription != 0) {
      g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
      closedSubscription = 0;
    }
    dropResponses();
    std::string path;
    {
      std::lock_guard lock(mutex);
      path = std::exchange(sessionPath, {});
      state = State::idle;
      ++generation;
      if (forgetDescription) description.reset();
    }
    if (closeIt && !path.empty()) {
      g_dbus_connection_call(connection, settings.portalName.c_str(), path.c_str(),
                             kSessionInterface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    }
    changed.notify_all();
  }
};

std::expected<std::unique_ptr<RemoteDesktopPortal>, std::string> RemoteDesktopPortal::connect(
    Settings settings) {
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  GError* raw = nullptr;
  std::string address = impl->settings.busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!found) {
      OwnedError error(raw);
      return std::unexpected("no session bus: " + messageOf(raw));
    }
    address = found;
    g_free(found);
  }
  // The connection's "closed" signal, which tells the name watch of a bus
  // that ended without a word, comes in the context that is the thread's
  // default when the connection is made: the loop's, as no other one is
  // sure to run in this process.
  impl->context = g_main_context_new();
  g_main_context_push_thread_default(impl->context);
  impl->connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_main_context_pop_thread_default(impl->context);
  if (!impl->connection) {
    OwnedError error(raw);
    return std::unexpected("the session bus cannot be reached: " + messageOf(raw));
  }
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  impl->sender = senderPathElement(g_dbus_connection_get_unique_name(impl->connection));
  impl->cancellable = g_cancellable_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Signal subscriptions and call completions belong to the context that is
  // the thread's default when they are made: the loop thread's.
  impl->thread = std::thread([raw = impl.get()] {
    g_main_context_push_thread_default(raw->context);
    raw->nameWatch = g_bus_watch_name_on_connection(
        raw->connection, raw->settings.portalName.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          static_cast<Impl*>(data)->portalOwnerChanged(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->portalOwnerChanged(nullptr);
        },
        raw, nullptr);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::unique_ptr<RemoteDesktopPortal>(new RemoteDesktopPortal(std::move(impl)));
}

RemoteDesktopPortal::RemoteDesktopPortal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteDesktopPortal::~RemoteDesktopPortal() {
  Impl* impl = impl_.get();
  impl->invoke([impl] {
    impl->stopping = true;
    if (impl->closedSubscription != 0) {
      g_dbus_connection_signal_unsubscribe(impl->connection, impl->closedSubscription);
      impl->closedSubscription = 0;
    }
    impl->dropResponses();
    g_bus_unwatch_name(impl->nameWatch);
    g_cancellable_cancel(impl->cancellable);
    impl->quitWhenIdle();
  });
  impl->thread.join();
  g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
}

std::expected<RemoteDesktopPortal::Description, std::string> RemoteDesktopPortal::describe() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->description) return *impl_->description;
  }
  std::string why;
  OwnedVariant reply(impl_->callSync("org.freedesktop.DBus.Properties", "GetAll",
                                     g_variant_new("(s)", kRemoteDesktopInterface),
                                     G_VARIANT_TYPE("(a{sv})"), &why));
  if (!reply) return std::unexpected("the desktop portal has no RemoteDesktop interface: " + why);
  OwnedVariant properties(g_variant_get_child_value(reply.get(), 0));
  Description description;
  if (!g_variant_lookup(properties.get(), "version", "u", &description.version)) {
    return std::unexpected(std::string("the desktop portal has no RemoteDesktop interface"));
  }
  g_variant_lookup(properties.get(), "AvailableDeviceTypes", "u",
                   &description.availableDeviceTypes);
  std::lock_guard lock(impl_->mutex);
  impl_->description = description;
  return description;
}

bool RemoteDesktopPortal::isStarted() {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::started;
}

bool RemoteDesktopPortal::start(std::chrono::milliseconds wait) {
  // The version decides whether the session may persist.
  if (!describe()) {
    log("RemoteDesktop portal: no keyboard session: " + describe().error());
    return false;
  }
  std::unique_lock lock(impl_->mutex);
  auto until = std::chrono::steady_clock::now() + wait;
  if (impl_->state == Impl::State::idle) {
    impl_->state = Impl::State::starting;
    impl_->startDeadline = until;
    Impl* impl = impl_.get();
    impl_->invoke([impl, forGeneration = impl_->generation] { impl->beginStart(forGeneration); });
  } else {
    // A start already asked for (its consent dialog may be up) is waited for
    // once, not once by each caller.
    until = std::min(until, impl_->startDeadline);
  }
  impl_->changed.wait_until(lock, until, [&] { return impl_->state != Impl::State::starting; });
  return impl_->state == Impl::State::started;
}

std::expected<void, std::string> RemoteDesktopPortal::notifyKeysyms(
    std::span<const KeysymEvent> events) {
  std::string path;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::started) {
      return std::unexpected(std::string("no keyboard session has started"));
    }
    path = impl_->sessionPath;
  }
  // Calls made from one thread reach the portal in order; each waits for its
  // reply so that a failure is seen at the key it concerns.
  for (const auto& event : events) {
    std::string why;
    OwnedVariant reply(impl_->callSync(kRemoteDesktopInterface, "NotifyKeyboardKeysym",
                                       g_variant_new("(o@a{sv}iu)", path.c_str(), emptyOptions(),
                                                     event.keysym, event.pressed ? 1u : 0u),
                                       nullptr, &why, impl_->settings.keyTimeout));
    if (!reply) return std::unexpected("NotifyKeyboardKeysym failed: " + why);
  }
  return {};
}

void RemoteDesktopPortal::notifyKeysymsWithoutReply(std::span<const KeysymEvent> events) {
  std::string path;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::started) return;
    path = impl_->sessionPath;
  }
  // Without a callback the message says that no reply is expected; it is
  // queued on the connection after the calls already sent.
  for (const auto& event : events) {
    g_dbus_connection_call(impl_->connection, impl_->settings.portalName.c_str(), kDesktopPath,
                           kRemoteDesktopInterface, "NotifyKeyboardKeysym",
                           g_variant_new("(o@a{sv}iu)", path.c_str(), emptyOptions(), event.keysym,
                                         event.pressed ? 1u : 0u),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
}

}  // namespace platform::linux_input
