#include "GLibThreadSanitizer.h"

namespace relay::testing {
namespace {

constexpr const char kSuppressions[] =
    "race:libglib-2.0.so\n"
    "race:libgobject-2.0.so\n"
    "race:libgio-2.0.so\n"
    "race:libgtk-4.so\n"
    "race:libgdk_pixbuf-2.0.so\n"
    "race:libpango-1.0.so\n"
    "race:libfontconfig.so\n"
    "race:libharfbuzz.so\n"
    "race:libcairo.so\n"
    "race:libEGL_mesa.so\n"
    "race:libGLX_mesa.so\n"
    "race:libgallium\n"
    "race:swrast_dri.so\n"
    "race:libLLVM\n"
    "deadlock:libglib-2.0.so\n"
    "deadlock:libgtk-4.so\n";

}  // namespace

const char* glibThreadSanitizerSuppressions() { return kSuppressions; }

}  // namespace relay::testing

// Read by ThreadSanitizer while it starts, before it can run instrumented
// code; unused in other builds.
extern "C" __attribute__((no_sanitize("thread"))) const char* __tsan_default_suppressions() {
  return relay::testing::kSuppressions;
}
