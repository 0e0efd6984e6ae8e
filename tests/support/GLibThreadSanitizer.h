// Test helper: ThreadSanitizer cannot see how GLib, GIO and GTK synchronise
// (futexes and their own atomics in libraries built without it), so what
// those libraries do through the C library is not tracked either; what our
// code does in their callbacks still is. Linked into the GLib, portal,
// installer and e2e test programs; the installer window test and the KDE
// portal test hand the same list to the installer and the agent.
#pragma once

namespace relay::testing {

// The suppressions, one per line, in ThreadSanitizer's format.
const char* glibThreadSanitizerSuppressions();

}  // namespace relay::testing
