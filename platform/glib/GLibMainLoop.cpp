#include "platform/GLibMainLoop.h"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "RunLoopImpl.h"
#include "platform/Error.h"
#include "platform/ThreadSanitizer.h"

namespace platform {
namespace {

class GLibDescriptorWatch final : public DescriptorWatch {
 public:
  GLibDescriptorWatch(GMainContext* context, int fd) : context_(context), fd_(fd) {}
  ~GLibDescriptorWatch() override { cancel(); }

  void wait(Readiness readiness, std::function<void()> ready) override {
    GSource*& pending = readiness == Readiness::Readable ? reading_ : writing_;
    if (pending) return;
    const auto condition = static_cast<GIOCondition>(
        (readiness == Readiness::Readable ? G_IO_IN : G_IO_OUT) | G_IO_ERR | G_IO_HUP);
    pending = g_unix_fd_source_new(fd_, condition);
    auto* call = new Call{this, &pending, std::move(ready)};
    // A unix-fd source calls its callback as a GUnixFDSourceFunc; GLib's own
    // cast through void (*)(void) says so without a function-type warning.
    GUnixFDSourceFunc fired = [](gint, GIOCondition, gpointer data) -> gboolean {
      auto* call = static_cast<Call*>(data);
      // Cleared first: ready may wait again.
      GSource* source = *call->slot;
      *call->slot = nullptr;
      auto ready = std::move(call->ready);
      g_source_unref(source);
      ready();
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(pending, G_SOURCE_FUNC(fired), call,
                          [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(pending, context_);
  }

  void cancel() override {
    for (GSource** slot : {&reading_, &writing_}) {
      if (!*slot) continue;
      g_source_destroy(*slot);
      g_source_unref(*slot);
      *slot = nullptr;
    }
  }

 private:
  struct Call {
    GLibDescriptorWatch* watch;
    GSource** slot;
    std::function<void()> ready;
  };
  GMainContext* context_;
  int fd_;
  GSource* reading_ = nullptr;
  GSource* writing_ = nullptr;
};

// The main run loop's driver inside GLib's default main context. Performed
// blocks go through one queue drained by one idle source, so they keep their
// order whatever else the context dispatches.
class GLibDriver final : public RunLoopDriver {
 public:
  GLibDriver() : context_(g_main_context_default()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~GLibDriver() override { g_main_loop_unref(loop_); }

  void post(RunLoop::Block block) override {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(block));
      // Only the first post since the last drain attaches a source: three posts in a row give one
      // source and one batch of three.
      if (!drainScheduled_) schedule = drainScheduled_ = true;
    }
    if (schedule) {
      GSource* source = g_idle_source_new();
      // Idle sources normally run below GTK's redrawing; default priority keeps posted blocks from
      // waiting behind it.
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, &GLibDriver::drain, this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
  }

  std::function<void()> postAfter(std::chrono::nanoseconds delay, RunLoop::Block block) override {
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, milliseconds)));
    // The reference kept for the cancel goes with whichever comes first: the
    // cancel, or the source's end (it fired, or was destroyed). GLib holds a
    // source, and walks past it on every pass, until its last reference goes.
    auto kept = std::make_shared<KeptSource>(source);
    auto* call = new TimeoutCall{std::move(block), kept};
    // Any thread may post; the main thread runs the block.
    RELAY_TSAN_RELEASE(call);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          RELAY_TSAN_ACQUIRE(data);
          static_cast<TimeoutCall*>(data)->block();
          return G_SOURCE_REMOVE;
        },
        call,
        [](gpointer data) {
          // Runs while the context still holds the source, so this is
          // never its last reference.
          RELAY_TSAN_ACQUIRE(data);
          auto* call = static_cast<TimeoutCall*>(data);
          if (GSource* source = call->kept->take()) g_source_unref(source);
          delete call;
        });
    g_source_attach(source, context_);
    // g_source_destroy is safe from any thread while we hold a reference.
    return [kept] {
      if (GSource* source = kept->take()) {
        g_source_destroy(source);
        g_source_unref(source);
      }
    };
  }

  void run() override { g_main_loop_run(loop_); }

  bool runOnce(std::chrono::milliseconds timeout) override {
    bool expired = false;
    guint timer = g_timeout_add(static_cast<guint>(timeout.count()), [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &expired);
    // Blocks until something is dispatched; the timer guarantees an end to the wait.
    g_main_context_iteration(context_, TRUE);
    if (!expired) {
      // The timer points at the local flag, so it must be gone before this function returns.
      g_source_remove(timer);
      return true;
    }
    return false;
  }

  void stop() override { g_main_loop_quit(loop_); }

  std::unique_ptr<DescriptorWatch> watchDescriptor(int fd, Error* error) override {
    if (fd < 0) {
      if (error) *error = Error::posix(EBADF);
      return nullptr;
    }
    return std::make_unique<GLibDescriptorWatch>(context_, fd);
  }

 private:
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GLibDriver*>(data);
    std::deque<RunLoop::Block> blocks;
    {
      std::lock_guard lock(self->mutex_);
      // Blocks run after the lock is released, so they may post again; with the flag cleared, such
      // a post attaches a new source and lands in the next batch.
      blocks.swap(self->pending_);
      self->drainScheduled_ = false;
    }
    for (auto& block : blocks) block();
    return G_SOURCE_REMOVE;
  }

  // Our reference to a timeout source, taken once by whoever releases it.
  class KeptSource {
   public:
    explicit KeptSource(GSource* source) : source_(source) {}
    GSource* take() {
      std::lock_guard lock(mutex_);
      return std::exchange(source_, nullptr);
    }

   private:
    std::mutex mutex_;
    GSource* source_;
  };

  // The source's callback data. The block lives only as long as the source
  // is attached: it may hold what holds the cancel.
  struct TimeoutCall {
    RunLoop::Block block;
    std::shared_ptr<KeptSource> kept;
  };

  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mutex_;
  std::deque<RunLoop::Block> pending_;
  bool drainScheduled_ = false;
};

}  // namespace

void attachMainRunLoopToGLib() {
  static std::once_flag once;
  // Later calls leave the installed driver in place.
  std::call_once(once, [] { RunLoop::main()->impl().setDriver(std::make_unique<GLibDriver>()); });
}

}  // namespace platform
