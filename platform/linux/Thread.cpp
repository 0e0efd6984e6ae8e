/*
 * Starts detached threads that run a given body under an optional name; body and name travel in
 * one heap object, which the new thread frees when its body returns.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace platform {
namespace {

struct Start {
  Thread::Body body;
  std::string name;
};

void* threadMain(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  // Linux refuses names over 15 bytes instead of cutting them, so a 20-byte name keeps its first
  // 15.
  if (!start->name.empty()) {
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

bool Thread::detachNew(Body body, std::size_t stackSize, const std::string& name, Error* error) {
  pthread_attr_t attributes;
  if (int result = ::pthread_attr_init(&attributes); result != 0) {
    // pthread calls return their error code and leave errno alone.
    if (error) *error = Error::posix(result);
    return false;
  }
  struct AttributesGuard {
    pthread_attr_t* attributes;
    ~AttributesGuard() { ::pthread_attr_destroy(attributes); }
  } guard{&attributes};

  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A smaller size, 0 included, would make pthread_attr_setstacksize fail with EINVAL.
  if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
  if (int result = ::pthread_attr_setstacksize(&attributes, stackSize); result != 0) {
    if (error) *error = Error::posix(result);
    return false;
  }

  auto start = std::make_unique<Start>(Start{std::move(body), name});
  pthread_t thread;
  if (int result = ::pthread_create(&thread, &attributes, threadMain, start.get()); result != 0) {
    if (error) *error = Error::posix(result);
    return false;
  }
  start.release();  // the thread owns it now
  return true;
}

// Empty on failure; 16 bytes hold the longest name and its terminator.
std::string Thread::currentName() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// The kernel's thread ID, not the pthread_t; in the main thread it equals the process ID.
long Thread::currentIdentifier() { return static_cast<long>(::gettid()); }

}  // namespace platform
