#include "GLibThreadSanitizer.h"

namespace relay::testing {
namespace {

// GLib and the toolkit libraries are built without ThreadSanitizer. Their
// own loads and stores are invisible to it, but their calls into the C
// library (malloc, free, memcpy, pthread locks) are intercepted, and those
// accesses look unordered because what orders them (GLib's futex locks, its
// atomics) is invisible. Every such report has TSan's interceptor as its top
// frame, so no race_top pattern on the library can match it, and a race
// pattern would match any frame of either stack: any callback such a library
// runs, and any thread or block it made, whatever raced. called_from_lib
// drops exactly the interceptor calls the library makes itself, so the
// library stays as invisible as the rest of its code, and every access that
// our code makes (in a callback too) is still checked. Where our code hands
// data to such a library for another thread, it says so with
// RELAY_TSAN_RELEASE/ACQUIRE (platform/ThreadSanitizer.h).
//
// A called_from_lib library must stay loaded: ThreadSanitizer ends the
// process when one is unloaded. The libraries listed are linked, not opened.
// pango's font backends are listed with pango: GLib's GRecMutex unlock is a
// tail call, so the unlock looks as if pango made it, while the lock was
// GLib's own; either half alone is a false "unlock of an unlocked mutex".
//
// The Mesa drivers are opened and closed at run time, so they get race
// patterns instead. Those are safe here: Mesa never calls our code and none
// of our code runs on its threads, so a report with a Mesa frame is Mesa's.
constexpr const char kSuppressions[] =
    "called_from_lib:libglib-2.0.so\n"
    "called_from_lib:libgobject-2.0.so\n"
    "called_from_lib:libgio-2.0.so\n"
    "called_from_lib:libglibmm-2.68.so\n"
    "called_from_lib:libgtk-4.so\n"
    "called_from_lib:libgdk_pixbuf-2.0.so\n"
    "called_from_lib:libpango-1.0.so\n"
    "called_from_lib:libpangoft2-1.0.so\n"
    "called_from_lib:libpangocairo-1.0.so\n"
    "called_from_lib:libfontconfig.so\n"
    "called_from_lib:libharfbuzz.so\n"
    "called_from_lib:libcairo.so\n"
    "race:libEGL_mesa.so\n"
    "race:libGLX_mesa.so\n"
    "race:libgallium\n"
    "race:swrast_dri.so\n"
    "race:libLLVM\n"
    "deadlock:libglib-2.0.so\n"
    "deadlock:libgtk-4.so\n"
    // The GL dispatch library and Mesa take the X display's lock and their
    // own in either order; a cycle with one of their frames is theirs.
    "deadlock:libGLX\n";

}  // namespace

const char* glibThreadSanitizerSuppressions() { return kSuppressions; }

}  // namespace relay::testing

// Read by ThreadSanitizer while it starts, before it can run instrumented
// code; unused in other builds.
extern "C" __attribute__((no_sanitize("thread"))) const char* __tsan_default_suppressions() {
  return relay::testing::kSuppressions;
}
