/*
 * Plays the backend or the frontend of the desktop portal's RemoteDesktop interface on D-Bus, and
 * starts the installed frontend as a child process. Each fake has a thread that runs its own main
 * context: it connects, exports its object, claims a bus name and then answers calls there. Test
 * threads share the recorded calls and the chosen behaviour with it under one mutex, and a
 * condition variable wakes those that wait for a call. Closing a session and quitting are handed
 * to the loop thread, which is joined before the connection is closed.
 */
#include "FakePortal.h"

#include <gio/gio.h>

#include <future>
#include <utility>

#include "platform/ThreadSanitizer.h"

namespace relay::testing {
namespace {

// Both roles export RemoteDesktop here, and the frontend's request and session paths begin with
// it.
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";

// Backend methods answer directly with a response code and a result dictionary. GDBus rejects
// calls whose arguments don't match these signatures, so method() can read parameters by index
// without checking types.
constexpr const char* kBackendXml = R"(<node>
 <interface name='org.freedesktop.impl.portal.RemoteDesktop'>
  <method name='CreateSession'><arg type='o' direction='in'/><arg type='o' direction='in'/>
   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>
  <method name='SelectDevices'><arg type='o' direction='in'/><arg type='o' direction='in'/>
   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>
  <method name='Start'><arg type='o' direction='in'/><arg type='o' direction='in'/>
   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>
  <method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>
  <property name='AvailableDeviceTypes' type='u' access='read'/>
  <property name='version' type='u' access='read'/>
 </interface>
 <interface name='org.freedesktop.impl.portal.Session'>
  <method name='Close'/>
  <signal name='Closed'/>
  <property name='version' type='u' access='read'/>
 </interface>
</node>)";

// Frontend methods return only the object path of a request; the code and results follow in a
// Response signal sent from that path.
constexpr const char* kFrontendXml = R"(<node>
 <interface name='org.freedesktop.portal.RemoteDesktop'>
  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='o' direction='out'/></method>
  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>
   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>
  <property name='AvailableDeviceTypes' type='u' access='read'/>
  <property name='version' type='u' access='read'/>
 </interface>
 <interface name='org.freedesktop.portal.Session'>
  <method name='Close'/>
  <signal name='Closed'><arg type='a{sv}'/></signal>
  <property name='version' type='u' access='read'/>
 </interface>
</node>)";

// The key is borrowed from the options, but each value is a new reference and must be released on
// every pass. Printing with type annotations keeps a uint32 1 distinct from an int32 1.
std::map<std::string, std::string> printedOptions(GVariant* options) {
  std::map<std::string, std::string> printed;
  GVariantIter iter;
  g_variant_iter_init(&iter, options);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* text = g_variant_print(value, TRUE);
    printed[key] = text;
    g_free(text);
    g_variant_unref(value);
  }
  return printed;
}

// Turns a unique bus name into a path element, as dots are not allowed there: ":1.42" becomes
// "1_42". The first character is dropped unchecked, so the name must not be empty.
std::string senderElement(const char* sender) {
  std::string element = sender + 1;  // without the colon
  for (char& c : element) {
    if (c == '.') c = '_';
  }
  return element;
}

// Gives an empty string when the key is absent or its value is not a string. The result is a copy
// and may outlive the options.
std::string optionString(GVariant* options, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) && value ? value : "";
}

}  // namespace

struct FakeRemoteDesktop::State {
  // Has no default: the constructor sets it before the thread starts, and it doesn't change
  // afterwards.
  Role role;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;

  // Guards the fields below once the thread runs. The connection and node are instead set during
  // setUp(), which the constructor waits for.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Behaviour behaviour;
  std::vector<PortalCall> calls;
  std::string latestSession;
  std::string latestSessionClient;
  // Kept so that closeSession() can withdraw the exported object; 0 means there is none to
  // withdraw.
  guint latestSessionRegistration = 0;
  int starts = 0;

  // Runs after the thread has been joined. The connection and node may still be null if setUp()
  // failed early.
  ~State() {
    if (node) g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  const char* remoteDesktopInterface() const {
    return role == Role::backend ? "org.freedesktop.impl.portal.RemoteDesktop"
                                 : "org.freedesktop.portal.RemoteDesktop";
  }
  const char* sessionInterface() const {
    return role == Role::backend ? "org.freedesktop.impl.portal.Session"
                                 : "org.freedesktop.portal.Session";
  }

  // The lock is released before notifying, so that a woken waiter can take it at once.
  void record(PortalCall call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }

  // Serves the RemoteDesktop and Session interfaces alike. The XML declares just one other
  // property, version, so any other name is answered with that. The value is read afresh each
  // time, so a setBehaviour() shows in the next read.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    if (g_str_equal(name, "AvailableDeviceTypes")) {
      return g_variant_new_uint32(self->behaviour.availableDeviceTypes);
    }
    return g_variant_new_uint32(self->behaviour.version);
  }

  // Must run on the loop thread, because GDBus delivers an object's calls to the thread-default
  // context in force when it was registered. Only the newest session is remembered; an earlier one
  // stays exported, but closeSession() no longer reaches it.
  void registerSession(const std::string& path, const std::string& client) {
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          // The prefix keeps session calls apart from RemoteDesktop ones: a Close is recorded as
          // "Session.Close".
          static_cast<State*>(data)->record(PortalCall{std::string("Session.") + method, {}});
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        property,
        nullptr,
        {}};
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, sessionInterface());
    guint id = g_dbus_connection_register_object(connection, path.c_str(), info, &vtable, this,
                                                 nullptr, nullptr);
    // Path and registration change under one lock, so they always describe the same session.
    std::lock_guard lock(mutex);
    latestSession = path;
    latestSessionClient = client;
    latestSessionRegistration = id;
  }

  // The frontend answers a request through its Response signal.
  void respond(GDBusMethodInvocation* invocation, const std::string& requestPath,
               std::uint32_t code, GVariant* results) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", requestPath.c_str()));
    g_dbus_connection_emit_signal(connection, g_dbus_method_invocation_get_sender(invocation),
                                  requestPath.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  // Answers every RemoteDesktop call, on the loop thread. Key events, backend calls and frontend
  // calls take separate paths, but each records the call before it replies, so a client holding
  // the reply can rely on finding the call in calls().
  void method(const gchar* sender, const gchar* name, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    PortalCall call{name, {}};
    // A copy gives the whole call one consistent behaviour. The lock must also be free again
    // before registerSession() and record(), which take the same non-recursive mutex.
    Behaviour now;
    {
      std::lock_guard lock(mutex);
      now = behaviour;
    }
    // Every path below has to end or clear this builder, or its contents leak.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);

    if (g_str_equal(name, "NotifyKeyboardKeysym")) {
      const char* session = nullptr;
      GVariant* options = nullptr;
      // The session path is borrowed from the parameters, while the options come as a new
      // reference that is released below.
      g_variant_get(parameters, "(&o@a{sv}iu)", &session, &options, &call.keysym, &call.state);
      call.options = printedOptions(options);
      g_variant_unref(options);
      record(std::move(call));
      g_variant_builder_clear(&results);
      if (!now.answerKeys) return;  // never answered; the invocation is left behind
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }

    if (role == Role::backend) {
      // (handle, session handle, app id, [parent window,] options)
      const std::size_t optionsIndex = g_str_equal(name, "Start") ? 4 : 3;
      GVariant* options = g_variant_get_child_value(parameters, optionsIndex);
      call.options = printedOptions(options);
      g_variant_unref(options);
      std::uint32_t code = 0;
      if (g_str_equal(name, "CreateSession")) {
        const char* sessionPath = nullptr;
        // Child 0 is the request's handle; the session's handle follows it.
        g_variant_get_child(parameters, 1, "&o", &sessionPath);
        registerSession(sessionPath, sender);
        g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string("fake"));
      } else if (g_str_equal(name, "Start")) {
        code = now.startResponse;
        // The devices are reported even when the response code is a refusal.
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(now.startDevices));
      }
      record(std::move(call));
      // Passing the builder for "a{sv}" ends it and takes its contents, so it needs no clearing
      // here.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", code, &results));
      return;
    }

    // The frontend's methods: the last argument is the options.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    call.options = printedOptions(options);
    // Built from the caller's name and token, so a client can work it out and subscribe to
    // Response before it calls. Sender ":1.42" with token "t1" gives
    // /org/freedesktop/portal/desktop/request/1_42/t1.
    const std::string requestPath = std::string(kDesktopPath) + "/request/" +
                                    senderElement(sender) + "/" +
                                    optionString(options, "handle_token");
    std::uint32_t code = 0;
    if (g_str_equal(name, "CreateSession")) {
      // Follows the same pattern: sender ":1.42" and session token "s1" end in /session/1_42/s1.
      const std::string sessionPath = std::string(kDesktopPath) + "/session/" +
                                      senderElement(sender) + "/" +
                                      optionString(options, "session_handle_token");
      registerSession(sessionPath, sender);
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(sessionPath.c_str()));
    } else if (g_str_equal(name, "Start")) {
      code = now.startResponse;
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(now.startDevices));
      int n = 0;
      {
        std::lock_guard lock(mutex);
        // Refused starts count as well: if the first Start is refused and the second granted, the
        // second hands out "token-2".
        n = ++starts;
      }
      if (code == 0 && now.giveRestoreTokens) {
        const std::string token = "token-" + std::to_string(n);
        g_variant_builder_add(&results, "{sv}", "restore_token",
                              g_variant_new_string(token.c_str()));
      }
    }
    // Released only now, since the tokens above were read from it.
    g_variant_unref(options);
    record(std::move(call));
    // The caller gets its request path but no Response. Ending the builder and dropping the
    // variant frees results that nobody will receive.
    if (g_str_equal(name, "Start") && !now.answerStart) {
      g_variant_unref(g_variant_builder_end(&results));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", requestPath.c_str()));
      return;
    }
    // The path is returned at once and the Response left to a timer, so the loop goes on answering
    // other calls in the meantime.
    if (g_str_equal(name, "Start") && now.startDelayMs > 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", requestPath.c_str()));
      struct Late {
        State* state;
        std::string sender, path;
        std::uint32_t code;
        GVariant* results;
      };
      // Lives on the heap because it outlasts this call; the timer's callback deletes it. Sinking
      // the floating results makes them a reference of its own, which the callback releases after
      // the signal is sent.
      auto* late = new Late{this, sender, requestPath, code,
                            g_variant_ref_sink(g_variant_builder_end(&results))};
      GSource* source = g_timeout_source_new(now.startDelayMs);
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* late = static_cast<Late*>(data);
            g_dbus_connection_emit_signal(late->state->connection, late->sender.c_str(),
                                          late->path.c_str(), "org.freedesktop.portal.Request",
                                          "Response",
                                          g_variant_new("(u@a{sv})", late->code, late->results),
                                          nullptr);
            g_variant_unref(late->results);
            delete late;
            return G_SOURCE_REMOVE;
          },
          late, nullptr);
      // Attached to the fake's own context, the one this thread runs; g_timeout_add() would use
      // the global default context instead. The context then holds its own reference, so ours can
      // go.
      g_source_attach(source, context);
      g_source_unref(source);
      return;
    }
    respond(invocation, requestPath, code, g_variant_builder_end(&results));
  }

  // Runs on the loop thread with its context already pushed, so that calls to the object arrive
  // there. The object is exported before the name is requested: whoever sees the name on the bus
  // can already call it. Returns false if connecting, exporting or claiming the name fails.
  bool setUp(const std::string& address) {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    // With exit-on-close set, GIO would end the whole test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    node =
        g_dbus_node_info_new_for_xml(role == Role::backend ? kBackendXml : kFrontendXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<State*>(data)->method(sender, name, parameters, invocation);
        },
        property,
        nullptr,
        {}};
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, remoteDesktopInterface());
    if (g_dbus_connection_register_object(connection, kDesktopPath, info, &vtable, this, nullptr,
                                          nullptr) == 0) {
      return false;
    }
    const char* busName = role == Role::backend ? kBackendName : "org.freedesktop.portal.Desktop";
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    std::uint32_t result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // In D-Bus, 1 means this connection now is the name's primary owner; any other answer counts
    // as failure.
    return result == 1;
  }
};

FakeRemoteDesktop::FakeRemoteDesktop(Role role, const std::string& address, Behaviour behaviour)
    : state_(std::make_shared<State>()) {
  // Role and behaviour must be in place before the thread starts, since setUp() reads the role
  // without a lock.
  state_->role = role;
  state_->behaviour = behaviour;
  std::promise<bool> ready;
  auto done = ready.get_future();
  state_->thread = std::thread([state = state_.get(), address, &ready] {
    // Comes before setUp(), which registers objects for whatever context is the thread's default.
    // It also makes this thread the context's owner, so work invoked from other threads is queued
    // for the loop.
    g_main_context_push_thread_default(state->context);
    ready.set_value(state->setUp(address));
    // The loop runs even when setUp() failed, so the destructor can quit and join in the same way
    // in both cases.
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  // Blocks until setUp() has returned, so a constructed fake either owns its name or reports that
  // it is not running.
  running_ = done.get();
}

FakeRemoteDesktop::~FakeRemoteDesktop() {
  State* state = state_.get();
  // The quit is queued on the loop's context, so it works even if the loop has not begun running
  // yet.
  g_main_context_invoke(
      state->context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<State*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      state);
  state->thread.join();
  // Closed after the join, when no handler on the loop thread can still be using it; null if
  // connecting failed.
  if (state->connection) g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
}

// Applies to later calls and property reads; a call already being answered keeps the copy it took.
void FakeRemoteDesktop::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
}

// Returns a copy, so the caller can walk it while further calls are being recorded.
std::vector<PortalCall> FakeRemoteDesktop::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<PortalCall> FakeRemoteDesktop::callsOf(const std::string& method) const {
  std::vector<PortalCall> matching;
  for (auto& call : calls()) {
    if (call.method == method) matching.push_back(call);
  }
  return matching;
}

// The predicate runs with the mutex held, so it must look only at its argument: calling calls() or
// setBehaviour() from it would deadlock. Returns at once if it already holds, and false if it
// still doesn't after 20 seconds.
bool FakeRemoteDesktop::waitFor(
    const std::function<bool(const std::vector<PortalCall>&)>& predicate) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return predicate(state_->calls); });
}

// Hands the closing to the loop thread and waits for it, which is what allows the job and promise
// to live on this stack. Without a session nothing is sent and the call just returns.
void FakeRemoteDesktop::closeSession() {
  State* state = state_.get();
  std::promise<void> done;
  auto finished = done.get_future();
  struct Job {
    State* state;
    std::promise<void>* done;
  } job{state, &done};
  // Pairs with the acquire on the same address in the callback, marking the handover of the job
  // through GLib as ordered.
  RELAY_TSAN_RELEASE(&job);
  g_main_context_invoke(
      state->context,
      [](gpointer data) -> gboolean {
        RELAY_TSAN_ACQUIRE(data);
        auto* job = static_cast<Job*>(data);
        State* state = job->state;
        std::string path;
        guint registration = 0;
        {
          std::lock_guard lock(state->mutex);
          // Taking the path and id out leaves none behind, so a second closeSession() sends
          // nothing until a new session is made.
          path = std::exchange(state->latestSession, {});
          registration = std::exchange(state->latestSessionRegistration, 0);
        }
        if (!path.empty()) {
          // Matches the XML: the backend's Closed carries no arguments, the frontend's carries a
          // dictionary, here an empty one.
          GVariant* arguments =
              state->role == Role::backend
                  ? nullptr
                  : g_variant_new("(@a{sv})",
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
          // Sent while the object is still exported, and without a destination, so that any
          // subscriber receives it.
          g_dbus_connection_emit_signal(state->connection, nullptr, path.c_str(),
                                        state->sessionInterface(), "Closed", arguments, nullptr);
          g_dbus_connection_unregister_object(state->connection, registration);
        }
        // The last use of the job: once this is set, closeSession() may return and its stack frame
        // is gone.
        job->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  finished.wait();
}

}  // namespace relay::testing

// The frontend ---------------------------------------------------------------------

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace relay::testing {

// Writes a portal description, starts the frontend with an adjusted environment and polls the bus
// until it owns its name. Each way of giving up leaves running_ false and a reason in failure_.
PortalFrontendProcess::PortalFrontendProcess(const std::string& address,
                                             const std::string& folder) {
  if (::access(kProgram, X_OK) != 0) {
    failure_ = std::string(kProgram) + " is not installed (scripts/bootstrap installs it)";
    return;
  }
  std::filesystem::create_directories(folder + "/portals");
  std::filesystem::create_directories(folder + "/runtime");
  // The XDG base directory rules ask for a runtime folder that only its owner can access.
  std::filesystem::permissions(folder + "/runtime", std::filesystem::perms::owner_all);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(folder + "/portals/test.portal")
      << "[portal]\nDBusName=" << FakeRemoteDesktop::kBackendName
      << "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=test\n";

  std::vector<std::string> environment;
  // Inherited values of the four variables are dropped before new ones are added; with duplicates
  // it would be up to the child which one counts. The "=" in each prefix spares longer names that
  // merely begin the same.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("XDG_DESKTOP_PORTAL_DIR=") || text.starts_with("XDG_CURRENT_DESKTOP=") ||
        text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back("XDG_DESKTOP_PORTAL_DIR=" + folder + "/portals");
  environment.push_back("XDG_CURRENT_DESKTOP=test");
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  environment.push_back("XDG_RUNTIME_DIR=" + folder + "/runtime");
  std::vector<char*> envp;
  // These pointers lead into the strings in environment, so nothing may be added to it from here
  // on: a reallocation could leave them dangling.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, envp.data()) != 0) {
    failure_ = std::string("cannot start ") + kProgram;
    return;
  }
  // Set only after a successful start, so the destructor knows there is a child to end, even if
  // the constructor gives up further down.
  pid_ = pid;

  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) {
    failure_ = "the private bus cannot be reached";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Yields 0 while the child runs and its pid once it has ended and been reaped. The pid is then
    // forgotten, so the destructor can't signal an unrelated process that was given the same
    // number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = std::string(kProgram) + " ended before it owned its name";
      break;
    }
    // A failed query counts as "not owned yet" and is repeated after 20 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) {
      running_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Keeps the more precise reason if the loop already stored one.
  if (!running_ && failure_.empty()) failure_ = std::string(kProgram) + " did not own its name";
  g_object_unref(bus);
}

// Asks the child to end and then waits for it, so no zombie remains. Does nothing if it never
// started or was already reaped.
PortalFrontendProcess::~PortalFrontendProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace relay::testing
