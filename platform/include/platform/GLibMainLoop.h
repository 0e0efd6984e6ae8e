// For GUI programs whose main loop is GLib's: hands the main run loop's work
// (and with it DispatchQueue::main() and its delays) to GLib's default main
// context, so that blocks queued on the main run loop run in the toolkit's
// loop, in order. Part of libPlatformGLib.
#pragma once

namespace platform {

// Call once on the main thread, before the toolkit's loop runs. Afterwards
// RunLoop::main()->run()/runOnce()/stop() drive GLib's default main context.
void attachMainRunLoopToGLib();

}  // namespace platform
