// The suppressions the GLib suites run with (tests/support/GLibThreadSanitizer)
// still report a race in our own code when GLib or GIO runs that code: from
// a main loop, on a thread GLib made, or on GIO's worker threads.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/ThreadSanitizer.h"

namespace {

#if defined(RELAY_TSAN_ENABLED)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Each writes *shared twice, once where GLib runs our code, with nothing
// ordering the two writes.
struct Race {
  const char* where;
  void (*run)(int* shared);
};

void fromAnIdleCallback(int* shared) {
  std::thread other([shared] { *shared = 1; });
  g_idle_add(
      [](gpointer data) -> gboolean {
        *static_cast<int*>(data) = 2;
        return G_SOURCE_REMOVE;
      },
      shared);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  other.join();
}

void onAThreadGLibMade(int* shared) {
  GThread* thread = g_thread_new(
      "racer",
      [](gpointer data) -> gpointer {
        *static_cast<int*>(data) = 1;
        return nullptr;
      },
      shared);
  *shared = 2;
  g_thread_join(thread);
}

void onAWorkerOfGIO(int* shared) {
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, shared, nullptr);
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    *static_cast<int*>(data) = 1;
    g_task_return_boolean(task, TRUE);
  });
  *shared = 2;
  // The task completes in this thread's context once the worker returned.
  while (!g_task_get_completed(task)) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(task);
}

TEST(GLibThreadSanitizerDeathTest, RacesInOurCodeThatGLibRunsAreReported) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs a ThreadSanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Race& race : {Race{"an idle callback", fromAnIdleCallback},
                           Race{"a thread GLib made", onAThreadGLibMade},
                           Race{"a worker of GIO", onAWorkerOfGIO}}) {
    SCOPED_TRACE(race.where);
    EXPECT_EXIT(
        {
          static int shared = 0;
          race.run(&shared);
          std::_Exit(0);
        },
        [](int) { return true; }, "WARNING: ThreadSanitizer: data race");
  }
}

}  // namespace
