/*
 * Starts an X server without a screen and records what a focused window on it receives. XvfbServer
 * owns the server process, learns its display number through a pipe and can freeze, thaw or kill
 * it. X11KeyRecorder opens its own connection, collects key events and translates each press
 * through the server's current keymap. It also injects keys and reads or changes keyboard state.
 * Because X answers requests in order, a round trip is used throughout to know that earlier
 * requests have taken effect.
 */
#include "platform/testing/X11TestSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>
// The XKB binding names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

// POSIX leaves this declaration to the program. spawn() passes it on, so children inherit the
// environment of the test.
extern char** environ;

namespace platform::testing {
namespace {

using Clock = std::chrono::steady_clock;

// XCB allocates replies, events and errors with malloc and leaves freeing them to the caller.
template <typename Reply>
struct FreeReply {
  void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using Owned = std::unique_ptr<Reply, FreeReply<Reply>>;

// The result points into the given strings and ends with the null that exec requires, so the
// strings must outlive it and stay unchanged.
std::vector<char*> argv(std::vector<std::string>& arguments) {
  std::vector<char*> result;
  for (auto& argument : arguments) result.push_back(argument.data());
  result.push_back(nullptr);
  return result;
}

// Spawns a program found on PATH with its standard output and error sent to
// the null device; descriptors without close-on-exec stay open in the child.
int spawn(std::vector<std::string> arguments, int closeInChild = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Lets the child drop a descriptor that belongs to the parent alone, such as the reading end of
  // a pipe.
  if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
  pid_t pid = -1;
  auto args = argv(arguments);
  // The error number is the return value and errno is not used; 0 means success. The caller then
  // has to reap the child with waitForExit().
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

int waitForExit(int pid) {
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// After any failure pid_ is not positive and display_ is empty, and the other process methods do
// nothing. Otherwise the server accepts connections when the constructor returns.
XvfbServer::XvfbServer(std::vector<std::string> extraArguments, std::optional<int> displayNumber) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<std::string> arguments{"Xvfb"};
  if (displayNumber) arguments.push_back(":" + std::to_string(*displayNumber));
  // The server inherits the writing end of the pipe under the same number, which is why that end
  // is not marked close-on-exec.
  arguments.insert(arguments.end(), {"-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24", "-noreset"});
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = spawn(arguments, fds[0]);
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    // This process has closed its writing end, so when the server exits early and no other holder
    // is left, read() returns 0 and the wait ends before the deadline.
    if (::read(fds[0], &c, 1) != 1) break;
    // The number ends with a newline: the bytes "9", "9" and newline give ":99". Without the
    // newline display_ stays empty, so half a number is never used.
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number.push_back(c);
  }
  ::close(fds[0]);
  // Covers the timeout, an early exit and a failed read alike. The child is reaped here, and -1
  // keeps the destructor from signalling a number that may belong to another process by then.
  if (display_.empty()) {
    ::kill(pid_, SIGKILL);
    waitForExit(pid_);
    pid_ = -1;
  }
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A stopped process does not act on SIGTERM until it is continued, so without this the wait for
  // a frozen server would not end.
  thaw();
  waitForExit(pid_);
}

// SIGKILL also ends a stopped process, so no thaw is needed first. display_ keeps its value.
void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitForExit(pid_);
  pid_ = -1;
  frozen_ = false;
}

// A frozen server keeps its connections open but answers nothing, so recorder calls that wait for
// a reply block until thaw().
void XvfbServer::freeze() {
  if (pid_ <= 0 || frozen_) return;
  ::kill(pid_, SIGSTOP);
  frozen_ = true;
}

void XvfbServer::thaw() {
  if (pid_ <= 0 || !frozen_) return;
  ::kill(pid_, SIGCONT);
  frozen_ = false;
}

int XvfbServer::unusedDisplayNumber() {
  // Away from the low numbers that -displayfd hands out first, and spread,
  // so that tests running at the same time rarely meet.
  std::random_device seed;
  std::uniform_int_distribution<int> pick(400, 4000);
  for (;;) {
    const int number = pick(seed);
    const std::string n = std::to_string(number);
    std::error_code ignored;
    // Either file marks the number as taken: the socket or the lock. A lookup that fails counts as
    // not existing.
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + n, ignored) &&
        !std::filesystem::exists("/tmp/.X" + n + "-lock", ignored)) {
      return number;
    }
  }
}

namespace {

// Runs a client program against the display and answers whether it succeeded.
bool runClient(const std::string& program, const std::string& display,
               const std::vector<std::string>& arguments) {
  std::vector<std::string> command{program, "-display", display};
  command.insert(command.end(), arguments.begin(), arguments.end());
  int pid = spawn(command);
  if (pid < 0) return false;
  int status = waitForExit(pid);
  // WEXITSTATUS has a meaning only after a normal exit, so that is checked first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool XvfbServer::setxkbmap(const std::vector<std::string>& arguments) const {
  return runClient("setxkbmap", display_, arguments);
}

bool XvfbServer::xset(const std::vector<std::string>& arguments) const {
  return runClient("xset", display_, arguments);
}

bool XvfbServer::xmodmap(const std::vector<std::string>& expressions) const {
  // Each expression gets its own -e, so "a" and "b" become "-e a -e b" and are applied by one run
  // of the program.
  std::vector<std::string> arguments;
  for (const auto& expression : expressions) {
    arguments.push_back("-e");
    arguments.push_back(expression);
  }
  return runClient("xmodmap", display_, arguments);
}

// The recording window ---------------------------------------------------------

struct X11KeyRecorder::State {
  // The state owns these three pointers. They start as null so that open() can return at any step
  // and leave the cleanup to the destructor.
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  std::vector<KeyEvent> events;
  std::vector<ResolvedPress> presses;
  // The server assigns this event code when the XKB extension is set up, so it differs between
  // servers and cannot be a constant.
  std::uint8_t firstXkbEvent = 0;
  std::int32_t device = -1;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  // Starts as true so that the first press fetches the keymap.
  bool keymapStale = true;
  ~State() {
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
    // xcb_connect returns an object even when connecting failed, and that one has to be released
    // as well.
    if (connection) xcb_disconnect(connection);
  }

  ResolvedPress resolve(std::uint8_t keycode, std::uint16_t state);
};

namespace {

// Keysyms in this range equal their Latin-1 codes: 0x61 for "a" passes, while the Cyrillic 0x6C1
// and Return, 0xFF0D, do not.
bool isLatin(std::uint32_t keysym) { return keysym >= 0x20 && keysym <= 0xFF; }

}  // namespace

// Works out what a toolkit would make of a press: the symbol in the active group, and a second one
// for shortcuts that falls back to a Latin group.
X11KeyRecorder::ResolvedPress X11KeyRecorder::State::resolve(std::uint8_t keycode,
                                                             std::uint16_t state) {
  ResolvedPress press;
  press.keycode = keycode;
  press.modifiers = state & kModifierMasks;
  // The core state carries the XKB group in bits 13 and 14: 0x2001 gives group 1.
  press.group = (state >> 13) & 3;
  if (keymapStale) {
    if (keymap) xkb_keymap_unref(keymap);
    keymap =
        xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // Cleared even if the fetch failed, so a missing keymap is not requested again until the next
    // change event. Until then presses carry just keycode, modifiers and group.
    keymapStale = false;
  }
  if (!keymap) return press;
  // In a keymap read from the server the first eight modifiers are the core
  // ones, in the order of the state's bits.
  auto symbolIn = [&](xkb_layout_index_t group) -> std::uint32_t {
    xkb_state* lookup = xkb_state_new(keymap);
    if (!lookup) return 0;
    // The event's modifiers go in as held and the group as the locked layout, with the rest zero.
    // A fresh state for each lookup keeps one group's result from affecting another.
    xkb_state_update_mask(lookup, press.modifiers, 0, 0, 0, 0, group);
    const std::uint32_t keysym = xkb_state_key_get_one_sym(lookup, keycode);
    xkb_state_unref(lookup);
    return keysym;
  };
  press.keysym = symbolIn(press.group);
  press.shortcutKeysym = press.keysym;
  if (!isLatin(press.keysym)) {
    // With a Cyrillic group active, the C key gives 0x6D3. If another group is US, its 0x63
    // becomes the shortcut symbol. The first group with a Latin symbol wins, under the same
    // modifiers; if there is none, both symbols stay equal.
    const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(keymap, keycode);
    for (xkb_layout_index_t group = 0; group < groups; ++group) {
      if (const std::uint32_t other = symbolIn(group); isLatin(other)) {
        press.shortcutKeysym = other;
        break;
      }
    }
  }
  return press;
}

X11KeyRecorder::X11KeyRecorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State.
X11KeyRecorder::~X11KeyRecorder() = default;

// Returns a recorder whose window is mapped and has been given the focus, or null if any step
// fails. The order is fixed: the window must be viewable before it gets the focus, and XKB must be
// set up before the device is looked up and events are selected.
std::unique_ptr<X11KeyRecorder> X11KeyRecorder::open(const std::string& display) {
  auto state = std::make_unique<State>();
  state->connection = xcb_connect(display.c_str(), nullptr);
  xcb_connection_t* c = state->connection;
  if (xcb_connection_has_error(c)) return nullptr;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  state->window = xcb_generate_id(c);
  // The structure events are needed for the map notification awaited below.
  const std::uint32_t mask[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, state->window, screen->root, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, mask);
  xcb_map_window(c, state->window);
  // XCB buffers requests, so they must be sent before the loop blocks, or the awaited event would
  // not come.
  xcb_flush(c);
  // The focus can only go to a window once it is viewable.
  bool mapped = false;
  while (!mapped) {
    Owned<xcb_generic_event_t> event(xcb_wait_for_event(c));
    // Null means that the connection broke.
    if (!event) return nullptr;
    // The top bit marks events sent by another client and is masked off before comparing.
    mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
  }
  // The check waits for the server's verdict; a null result means success.
  Owned<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                       state->window, XCB_CURRENT_TIME)));
  if (error) return nullptr;
  std::uint8_t firstError = 0;
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   &state->firstXkbEvent, &firstError)) {
    return nullptr;
  }
  state->device = xkb_x11_get_core_keyboard_device_id(c);
  // The keymap comes from the server, so no XKB files on disk need to be found.
  state->context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (state->device < 0 || !state->context) return nullptr;
  // Told of map changes as a toolkit is, to fetch the map again when next needed.
  const std::uint16_t mapEvents =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                 XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_KEY_ACTIONS;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  // mapParts appears twice: first as the parts whose selection changes, then as the parts
  // selected.
  Owned<xcb_generic_error_t> refused(xcb_request_check(
      c, xcb_xkb_select_events_aux_checked(c, static_cast<xcb_xkb_device_spec_t>(state->device),
                                           mapEvents, 0, 0, mapParts, mapParts, &details)));
  if (refused) return nullptr;
  return std::make_unique<X11KeyRecorder>(std::move(state));
}

// Takes what has already arrived, without waiting. Callers that need everything up to now make a
// round trip first, as events() does.
void X11KeyRecorder::drain() {
  while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(state_->connection)}) {
    const std::uint8_t type = event->response_type & 0x7F;
    // All XKB events share this one code, so any of them marks the keymap stale. A change that
    // arrives before a press is therefore taken into account when that press is resolved.
    if (type == state_->firstXkbEvent || type == XCB_MAPPING_NOTIFY) state_->keymapStale = true;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
    // Press and release events have the same layout in XCB, so one cast serves both.
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
    state_->events.push_back({type == XCB_KEY_PRESS, key->detail,
                              static_cast<std::uint16_t>(key->state & kModifierMasks)});
    // resolve() gets the unmasked state because it needs the group bits, which the recorded event
    // drops. Releases add nothing here, so the indices of presses and events differ.
    if (type == XCB_KEY_PRESS) state_->presses.push_back(state_->resolve(key->detail, key->state));
  }
}

const std::vector<X11KeyRecorder::KeyEvent>& X11KeyRecorder::events() {
  xcb_connection_t* c = state_->connection;
  // Asking for the focus is merely a cheap request with a reply. Events the server sent earlier
  // arrive before that reply, so the drain that follows finds them.
  Owned<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  drain();
  // This refers to the live list, which later calls extend and clear() empties.
  return state_->events;
}

// The condition is tried before the time is checked, so it runs at least once even with a timeout
// of zero.
bool X11KeyRecorder::waitFor(const std::function<bool(const std::vector<KeyEvent>&)>& done,
                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    drain();
    if (done(state_->events)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(state_->connection)) return false;
    // XCB may already have read events into its own queue, where poll() does not see them. Waiting
    // at most 100 ms at a time limits that delay: with 250 ms left, the loop looks again after
    // 100.
    pollfd p{xcb_get_file_descriptor(state_->connection), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

const std::vector<X11KeyRecorder::ResolvedPress>& X11KeyRecorder::resolvedPresses() {
  events();
  return state_->presses;
}

void X11KeyRecorder::clear() {
  // The round trip brings in events still on their way, which would otherwise show up after the
  // lists are emptied.
  events();
  state_->events.clear();
  state_->presses.clear();
}

void X11KeyRecorder::nameApplication(const std::string& instance, const std::string& className) {
  xcb_connection_t* c = state_->connection;
  // WM_CLASS holds two strings that each end with a null byte, and both are counted in the size:
  // "ab" and "Cd" make 6 bytes.
  const std::string value = instance + '\0' + className + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, state_->window, XCB_ATOM_WM_CLASS,
                      XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value.size()), value.data());
  Owned<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Returns the lowest keycode that has the keysym on any level, or nothing if no key has it or the
// request fails.
std::optional<std::uint8_t> X11KeyRecorder::keycodeOf(std::uint32_t keysym) {
  xcb_connection_t* c = state_->connection;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Both ends count: keycodes 8 to 255 make 248.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Owned<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  for (int key = 0; key < count; ++key) {
    for (int level = 0; level < mapping->keysyms_per_keycode; ++level) {
      // The table is flat, one row per keycode: with 7 keysyms each, level 1 of the fourth key is
      // at 3 * 7 + 1 = 22.
      if (syms[key * mapping->keysyms_per_keycode + level] == keysym) {
        return static_cast<std::uint8_t>(setup->min_keycode + key);
      }
    }
  }
  return std::nullopt;
}

// Reads the first level alone. A failed request gives 0, the same value as a key without a symbol.
std::uint32_t X11KeyRecorder::keysymOf(std::uint8_t keycode) {
  xcb_connection_t* c = state_->connection;
  Owned<xcb_get_keyboard_mapping_reply_t> mapping(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr));
  if (!mapping || mapping->keysyms_per_keycode == 0) return 0;
  return xcb_get_keyboard_mapping_keysyms(mapping.get())[0];
}

bool X11KeyRecorder::isKeyDown(std::uint8_t keycode) {
  xcb_connection_t* c = state_->connection;
  Owned<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  // The reply is a bitmap with one bit per keycode: 38 is bit 6 of byte 4.
  return keymap && (keymap->keys[keycode / 8] & (1 << (keycode % 8)));
}

// The round trip makes sure that the server has processed the request on return. A press stays
// down until a matching release is sent.
void X11KeyRecorder::fakeKey(std::uint8_t keycode, bool press) {
  xcb_connection_t* c = state_->connection;
  xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  Owned<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11KeyRecorder::mapKey(std::uint8_t keycode, std::uint32_t keysym) {
  // Both levels get the same symbol, so Shift makes no difference. The request is queued ahead of
  // any later one on this connection.
  const xcb_keysym_t levels[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(state_->connection, 1, keycode, 2, levels);
}

// The 1 says that the group is to be locked; the zero masks leave modifiers alone. Waiting for the
// check means that the server has handled the request on return, though an error is dropped.
void X11KeyRecorder::lockGroup(unsigned group) {
  xcb_connection_t* c = state_->connection;
  Owned<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                          static_cast<std::uint8_t>(group), 0, 0, 0)));
}

namespace {

Owned<xcb_xkb_get_state_reply_t> coreKeyboardState(xcb_connection_t* c) {
  return Owned<xcb_xkb_get_state_reply_t>(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
}

}  // namespace

// A failed request also gives 0, which is the number of the first group.
unsigned X11KeyRecorder::activeGroup() {
  auto state = coreKeyboardState(state_->connection);
  return state ? state->group : 0;
}

// Replaces the whole set of locked modifiers, because 0xFF names all eight as affected: 0x02 locks
// Lock and releases the others, and 0 releases all.
void X11KeyRecorder::lockModifiers(std::uint8_t mask) {
  xcb_connection_t* c = state_->connection;
  Owned<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0xFF, mask, 0, 0, 0, 0, 0)));
}

std::uint8_t X11KeyRecorder::lockedModifiers() {
  auto state = coreKeyboardState(state_->connection);
  return state ? state->lockedMods : 0;
}

// The effective set: modifiers that are held, latched or locked, combined.
std::uint8_t X11KeyRecorder::modifiers() {
  auto state = coreKeyboardState(state_->connection);
  return state ? state->mods : 0;
}

std::uint8_t X11KeyRecorder::latchedModifiers() {
  xcb_connection_t* c = state_->connection;
  // Every input device number is asked; those that are no keyboard answer
  // with an error.
  std::vector<xcb_xkb_get_state_cookie_t> cookies;
  // All requests are sent before the first reply is read, so the 257 questions cost about one
  // round trip instead of one each.
  for (int device = 0; device < 256; ++device) {
    cookies.push_back(xcb_xkb_get_state(c, static_cast<xcb_xkb_device_spec_t>(device)));
  }
  cookies.push_back(xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD));
  std::uint8_t latched = 0;
  for (auto cookie : cookies) {
    xcb_generic_error_t* error = nullptr;
    Owned<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(c, cookie, &error));
    // Either the error or the reply is set, and free() accepts null.
    std::free(error);
    // A latch on any keyboard counts: 0x01 on one and 0x04 on another give 0x05.
    if (state) latched |= state->latchedMods;
  }
  return latched;
}

}  // namespace platform::testing
