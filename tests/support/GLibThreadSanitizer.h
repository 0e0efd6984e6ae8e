// Test helper: ThreadSanitizer cannot see how GLib, GIO and GTK synchronise
// (futexes and their own atomics in libraries built without it), so every
// report with a frame inside them is suppressed. Linked into the GLib and installer
// test programs; the installer window test hands the same list to the installer.
#pragma once

namespace relay::testing {

// The suppressions, one per line, in ThreadSanitizer's format.
const char* glibThreadSanitizerSuppressions();

}  // namespace relay::testing
