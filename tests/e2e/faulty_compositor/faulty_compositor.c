// A Wayland compositor with a seat and the virtual keyboard manager and no
// outputs, which misbehaves in one way the agent must survive:
//
//   faulty-compositor SOCKET refuse-keyboard  ends the connection of every
//       client that asks for a virtual keyboard (the protocol's
//       "unauthorized" error)
//   faulty-compositor SOCKET short-keymap     announces a keymap larger than
//       the file it sends (an empty one)
//   faulty-compositor SOCKET replug-keyboard  takes the seat's keyboard away
//       and gives it back once a client has made a virtual keyboard
//
// SOCKET is a name in $XDG_RUNTIME_DIR. Each line on standard output says
// what a client asked for ("virtual keyboard created", "keyboard released").
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>

#include "virtual-keyboard-unstable-v1-server.h"

// Clients bind one of two globals, the seat or the virtual keyboard manager, and each bind makes a
// resource whose request table leads to the handlers below. The chosen fault is set once, before
// the event loop starts, and is read when a client asks for a keyboard or a virtual keyboard.
// Handlers run one at a time inside the loop, so that shared variable needs no lock. The order of
// the enumerators must match the names in main, which casts an index to this type.
enum fault { refuse_keyboard, short_keymap, replug_keyboard };
static enum fault fault;

// Standard output is fully buffered on a pipe, so without the flush a reader waiting for a line
// would see nothing while the event loop runs.
static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static void keyboard_release(struct wl_client* client, struct wl_resource* resource) {
  (void)client;
  say("keyboard released");
  // libwayland leaves destroying the resource to the handler of a destructor request.
  wl_resource_destroy(resource);
}

static const struct wl_keyboard_interface keyboard_impl = {keyboard_release};

// The seat announces only a keyboard, so a client that keeps to the protocol does not ask for a
// pointer. The entry still has to exist, as libwayland aborts on a request whose handler is NULL.
static void seat_get_pointer(struct wl_client* c, struct wl_resource* r, uint32_t id) {
  (void)c, (void)r, (void)id;
}

static void seat_get_keyboard(struct wl_client* client, struct wl_resource* seat, uint32_t id) {
  struct wl_resource* keyboard =
      wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
  wl_resource_set_implementation(keyboard, &keyboard_impl, NULL, NULL);
  // The memfd stays empty while 4096 bytes are announced: a client can map that size, but reading
  // the mapping raises SIGBUS, as no byte of the file lies behind it.
  if (fault == short_keymap) {
    int fd = memfd_create("short-keymap", MFD_CLOEXEC);
    wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, 4096);
    // libwayland duplicated the descriptor when it queued the event, so the client still receives
    // it.
    close(fd);
  }
}

static void seat_get_touch(struct wl_client* c, struct wl_resource* r, uint32_t id) {
  (void)c, (void)r, (void)id;
}

static void seat_release(struct wl_client* client, struct wl_resource* resource) {
  (void)client;
  wl_resource_destroy(resource);
}

static const struct wl_seat_interface seat_impl = {seat_get_pointer, seat_get_keyboard,
                                                   seat_get_touch, seat_release};

static void bind_seat(struct wl_client* client, void* data, uint32_t version, uint32_t id) {
  (void)data;
  struct wl_resource* seat = wl_resource_create(client, &wl_seat_interface, version, id);
  wl_resource_set_implementation(seat, &seat_impl, NULL, NULL);
  wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
}

static void virtual_keymap(struct wl_client* c, struct wl_resource* r, uint32_t format, int32_t fd,
                           uint32_t size) {
  (void)c, (void)r, (void)format, (void)size;
  // A descriptor that arrives with a request belongs to the handler; left open, each keymap would
  // leak one.
  close(fd);
}

static void virtual_key(struct wl_client* c, struct wl_resource* r, uint32_t time, uint32_t key,
                        uint32_t state) {
  (void)c, (void)r, (void)time, (void)key, (void)state;
}

static void virtual_modifiers(struct wl_client* c, struct wl_resource* r, uint32_t depressed,
                              uint32_t latched, uint32_t locked, uint32_t group) {
  (void)c, (void)r, (void)depressed, (void)latched, (void)locked, (void)group;
}

static void virtual_destroy(struct wl_client* client, struct wl_resource* resource) {
  (void)client;
  wl_resource_destroy(resource);
}

static const struct zwp_virtual_keyboard_v1_interface virtual_keyboard_impl = {
    virtual_keymap, virtual_key, virtual_modifiers, virtual_destroy};

static void create_virtual_keyboard(struct wl_client* client, struct wl_resource* manager,
                                    struct wl_resource* seat, uint32_t id) {
  if (fault == refuse_keyboard) {
    say("virtual keyboard refused");
    // A posted error is fatal to the whole connection, so id can stay without a resource.
    wl_resource_post_error(manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED,
                           "no virtual keyboard for this client");
    return;
  }
  struct wl_resource* keyboard =
      wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
  wl_resource_set_implementation(keyboard, &virtual_keyboard_impl, NULL, NULL);
  say("virtual keyboard created");
  if (fault == replug_keyboard) {
    // Both events go only to the seat resource named in the request, and in this order: the client
    // first sees no keyboard, then one again, and has to ask for a new one.
    wl_seat_send_capabilities(seat, 0);
    wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
  }
}

static const struct zwp_virtual_keyboard_manager_v1_interface manager_impl = {
    create_virtual_keyboard};

static void bind_manager(struct wl_client* client, void* data, uint32_t version, uint32_t id) {
  (void)data;
  struct wl_resource* manager =
      wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, version, id);
  wl_resource_set_implementation(manager, &manager_impl, NULL, NULL);
}

int main(int argc, char** argv) {
  static const char* const faults[] = {"refuse-keyboard", "short-keymap", "replug-keyboard"};
  int chosen = -1;
  // With a wrong number of arguments the loop never runs, so argv[2] is not read and chosen stays
  // -1. "short-keymap" gives 1, the value of short_keymap.
  for (int i = 0; argc == 3 && i < 3; ++i) {
    if (strcmp(argv[2], faults[i]) == 0) chosen = i;
  }
  if (chosen < 0) {
    fprintf(stderr, "usage: %s SOCKET refuse-keyboard|short-keymap|replug-keyboard\n", argv[0]);
    return 64;
  }
  fault = (enum fault)chosen;
  struct wl_display* display = wl_display_create();
  if (wl_display_add_socket(display, argv[1]) != 0) {
    perror("faulty-compositor: socket");
    return 1;
  }
  // Version 5 is the highest a client may bind, and seat_impl covers its four requests, release
  // being the newest.
  wl_global_create(display, &wl_seat_interface, 5, NULL, bind_seat);
  wl_global_create(display, &zwp_virtual_keyboard_manager_v1_interface, 1, NULL, bind_manager);
  // The socket and both globals exist by now, so a client may connect as soon as it reads this
  // line.
  say("listening");
  wl_display_run(display);
  return 0;
}
