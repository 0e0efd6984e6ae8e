// Who is at the other end of a loopback TCP connection: the user that owns
// the connecting socket, read from the kernel's socket tables. A listener
// that serves only its own user asks this for every accepted connection.
// Safe to call from any thread; every call asks the kernel afresh (only
// whether it has socket diagnostics for TCP at all is found out once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Socket.h"
#include "platform/Stream.h"

namespace platform {

using UserID = std::uint32_t;

// Where an owner is looked up: the kernel's socket diagnostics over netlink,
// or the text tables /proc/net/tcp and /proc/net/tcp6. Automatic asks the
// diagnostics first and reads the tables when the diagnostics cannot answer:
// they could not be asked, or the kernel has none for TCP (not built, or a
// module it may not load).
enum class PeerOwnerLookup { Automatic, SocketDiagnostics, ProcNetTables };

// The owner of the TCP socket whose own address is `local` and whose peer is
// `remote`, or none when no such socket exists or its owner cannot be known
// (a socket already closed by its program has no owner any more).
// `failure`, when given, tells the two apart from a lookup that could not be
// made: it gets the errno that stopped the lookup (EMFILE when no descriptor
// is left for the netlink socket or the tables, say), or 0 when the kernel
// answered and knows no owner.
std::optional<UserID> tcpSocketOwner(const SocketAddress& local, const SocketAddress& remote,
                                     PeerOwnerLookup lookup = PeerOwnerLookup::Automatic,
                                     int* failure = nullptr);

// The two addresses of a connected socket; empty addresses when the handle
// is not a connected IPv4 or IPv6 socket.
SocketAddress localAddressOfSocket(NativeSocketHandle socket);
SocketAddress peerAddressOfSocket(NativeSocketHandle socket);

// The owner of the far end of a connected socket (the socket whose own
// address is this socket's peer address and whose peer is this socket);
// `failure` as for tcpSocketOwner.
std::optional<UserID> connectedPeerOwner(NativeSocketHandle socket,
                                         PeerOwnerLookup lookup = PeerOwnerLookup::Automatic,
                                         int* failure = nullptr);

// "127.0.0.1:51879" or "[::1]:51879"; "unknown" for an empty address.
std::string describeSocketAddress(const SocketAddress& address);

}  // namespace platform
