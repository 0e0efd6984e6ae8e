// Hand-offs that ThreadSanitizer cannot see. Data given to another thread
// through a library built without it (a GLib main context, which queues a
// source under locks of its own) reaches that thread with no ordering the
// race detector knows of. The sender marks the data with
// RELAY_TSAN_RELEASE(p) just before handing p over, and the receiver with
// RELAY_TSAN_ACQUIRE(p) first thing, wherever it takes p (a source's
// callback and its destroy notify). Both are empty in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define RELAY_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAY_TSAN_ENABLED 1
#endif
#endif

#if defined(RELAY_TSAN_ENABLED)
#include <sanitizer/tsan_interface.h>
#define RELAY_TSAN_RELEASE(address) __tsan_release(static_cast<void*>(address))
#define RELAY_TSAN_ACQUIRE(address) __tsan_acquire(static_cast<void*>(address))
#else
#define RELAY_TSAN_RELEASE(address) static_cast<void>(address)
#define RELAY_TSAN_ACQUIRE(address) static_cast<void>(address)
#endif
