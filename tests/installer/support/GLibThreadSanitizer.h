// Test helper: ThreadSanitizer cannot see how GLib, GIO and GTK synchronise
// (futexes and their own atomics in libraries built without it), so every
// report with a frame inside them is suppressed. Linked into the installer
// test programs; the window test hands the same list to the installer.
#pragma once

namespace installer::testing {

// The suppressions, one per line, in ThreadSanitizer's format.
const char* glibThreadSanitizerSuppressions();

}  // namespace installer::testing
