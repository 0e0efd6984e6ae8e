// Whether the kernel's socket diagnostics (netlink's sock_diag) can look up
// sockets of one address family and protocol at all. An exact lookup answers
// ENOENT both for "no such socket" and for "no handler for these sockets"
// (one not built, or a module that may not be loaded); only a probe tells a
// kernel that cannot answer from one that found nothing.
#pragma once

namespace platform::socket_diagnostics {

enum class Handler { Present, Missing, Unknown };

// Unknown when the kernel could not be asked, or answered something else.
Handler probeHandler(int family, int protocol);

}  // namespace platform::socket_diagnostics
