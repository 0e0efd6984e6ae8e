/*
 * Builds client service connections, each wrapped around a new data connection, with the port for
 * connection() kept in one process-wide value.
 */
#include "KWXPC/KWXPCClientServiceConnection.h"

#include <atomic>

#include "KWXPC/KWXPCClientConnection.h"

namespace {
// Atomic, so threads may read and set it at once; a change reaches later connection() calls only.
std::atomic<int> defaultClientPort{KWXPCDefaultPort};
}  // namespace

std::shared_ptr<KWXPCClientServiceConnection> KWXPCClientServiceConnection::connectionWithHostname(
    const std::string& hostname, int port) {
  return makeOver<KWXPCClientServiceConnection>(std::make_shared<KWXPCClientConnection>(hostname, port),
                                                nullptr);
}

std::shared_ptr<KWXPCClientServiceConnection> KWXPCClientServiceConnection::connection() {
  return connectionWithHostname("127.0.0.1", defaultPort());
}

int KWXPCClientServiceConnection::defaultPort() { return defaultClientPort.load(); }
void KWXPCClientServiceConnection::setDefaultPort(int port) { defaultClientPort.store(port); }
