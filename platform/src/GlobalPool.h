// Inside the platform layer: the thread pool behind the global dispatch
// queue, on which work that needs an always-running Asio context (name
// resolution, connecting) is done whatever backend runs the caller's loop.
#pragma once

#include <asio/thread_pool.hpp>

namespace platform {

asio::thread_pool& globalPool();

}  // namespace platform
