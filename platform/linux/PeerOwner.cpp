#include "platform/PeerOwner.h"

#include "SocketDiagnostics.h"
#include "platform/OwnedDescriptor.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Both sources list, beside the owner, the socket's inode. A socket whose
// program has closed it (still finishing its goodbye, or a TIME_WAIT
// remnant) has inode 0, and the kernel reports user 0 for remnants, so such
// a socket never counts as anyone's.
// The address and port of one end, in the kernel's form: four 32-bit words
// as they lie in memory (IPv4 uses the first), the port in host order.
struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint32_t, 4> words{};
  std::uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const SocketAddress& address) {
  if (address.size() == sizeof(sockaddr_in)) {
    sockaddr_in record;
    std::memcpy(&record, address.bytes(), sizeof record);
    Endpoint endpoint;
    std::memcpy(&endpoint.words[0], &record.sin_addr, 4);
    endpoint.port = ntohs(record.sin_port);
    return endpoint;
  }
  if (address.size() == sizeof(sockaddr_in6)) {
    sockaddr_in6 record;
    std::memcpy(&record, address.bytes(), sizeof record);
    Endpoint endpoint;
    endpoint.ipv6 = true;
    std::memcpy(endpoint.words.data(), &record.sin6_addr, 16);
    endpoint.port = ntohs(record.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

// The same IPv4 end as an IPv6 socket that is not IPv6-only sees it
// (::ffff:a.b.c.d).
Endpoint mappedToIPv6(const Endpoint& v4) {
  Endpoint mapped;
  mapped.ipv6 = true;
  mapped.port = v4.port;
  std::array<std::uint8_t, 16> bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  std::memcpy(&bytes[12], &v4.words[0], 4);
  std::memcpy(mapped.words.data(), bytes.data(), 16);
  return mapped;
}


enum class DiagnosticsAnswer { Found, NoSuchSocket, Unavailable };

struct DiagnosticsResult {
  DiagnosticsAnswer answer = DiagnosticsAnswer::Unavailable;
  UserID uid = 0;
  std::uint32_t inode = 0;
  // Why the kernel could not be asked (Unavailable), or 0.
  int error = 0;
};

using ReplyBuffer = std::array<char, 8192>;

// Sends one request to the kernel's socket diagnostics and receives the
// first part of the answer into `buffer`: its length, or 0 with `error` set
// when the kernel could not be asked.
std::size_t exchangeWithDiagnostics(const inet_diag_req_v2& request, std::uint16_t flags,
                                    ReplyBuffer& buffer, int& error) {
  error = 0;
  OwnedDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) {
    error = errno;
    return 0;
  }
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.header.nlmsg_seq = 1;
  message.request = request;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    error = errno;
    return 0;
  }
  ssize_t received;
  do {
    received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) {
    error = received < 0 ? errno : 0;
    return 0;
  }
  return static_cast<std::size_t>(received);
}

// One exact lookup by the address pair: the kernel answers with the one
// socket whose own end is `local` and whose peer is `remote`, or ENOENT.
DiagnosticsResult askSocketDiagnostics(const Endpoint& local, const Endpoint& remote) {
  DiagnosticsResult result;
  inet_diag_req_v2 request{};
  request.sdiag_family = local.ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(local.port);
  request.id.idiag_dport = htons(remote.port);
  std::memcpy(request.id.idiag_src, local.words.data(), 16);
  std::memcpy(request.id.idiag_dst, remote.words.data(), 16);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  alignas(nlmsghdr) ReplyBuffer buffer;
  int remaining = static_cast<int>(exchangeWithDiagnostics(request, 0, buffer, result.error));
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return result;
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == -ENOENT) result.answer = DiagnosticsAnswer::NoSuchSocket;
      return result;
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* reply = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
      // The kernel looked the socket up by these very fields; a reply for
      // another socket would be a kernel fault, but costs nothing to refuse.
      if (reply->id.idiag_sport != htons(local.port) || reply->id.idiag_dport != htons(remote.port)) {
        return result;
      }
      result.answer = DiagnosticsAnswer::Found;
      result.uid = reply->idiag_uid;
      result.inode = reply->idiag_inode;
      return result;
    }
  }
  return result;
}

// Whether the kernel has diagnostics for TCP of this family, asked once per
// process: the answer stays as long as the kernel runs. Until a probe has
// answered, the handler counts as there.
bool tcpDiagnosticsMissing(bool ipv6) {
  static std::atomic<socket_diagnostics::Handler> known[2] = {socket_diagnostics::Handler::Unknown,
                                                             socket_diagnostics::Handler::Unknown};
  auto& handler = known[ipv6 ? 1 : 0];
  if (handler.load() == socket_diagnostics::Handler::Unknown) {
    handler.store(socket_diagnostics::probeHandler(ipv6 ? AF_INET6 : AF_INET, IPPROTO_TCP));
  }
  return handler.load() == socket_diagnostics::Handler::Missing;
}

// One row of /proc/net/tcp or tcp6: "sl local rem st queues timers retr uid ...",
// addresses as hexadecimal words as they lie in memory, ports in hex.
bool parseTableEndpoint(const std::string& text, bool ipv6, Endpoint& endpoint) {
  std::size_t colon = text.find(':');
  std::size_t digits = ipv6 ? 32 : 8;
  if (colon != digits || text.size() != colon + 5) return false;
  endpoint.ipv6 = ipv6;
  endpoint.words = {};
  try {
    for (std::size_t word = 0; word < digits / 8; ++word) {
      endpoint.words[word] =
          static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    }
    endpoint.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  return true;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.ipv6 == b.ipv6 && a.port == b.port && a.words == b.words;
}

// `error` gets why the table could not be opened; it is left as it is when
// the table was read.
std::optional<UserID> readProcNetTable(const char* path, const Endpoint& local,
                                       const Endpoint& remote, int& error) {
  errno = 0;
  std::ifstream table(path);
  if (!table) {
    error = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timers, retransmits, timeout;
    UserID uid = 0;
    unsigned long inode = 0;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timers >>
          retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    Endpoint rowLocal, rowRemote;
    if (!parseTableEndpoint(localText, local.ipv6, rowLocal) ||
        !parseTableEndpoint(remoteText, local.ipv6, rowRemote)) {
      continue;
    }
    if (!sameEndpoint(rowLocal, local) || !sameEndpoint(rowRemote, remote)) continue;
    if (inode == 0) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

// None with `error` 0: the tables were read and list no owner. None with an
// errno: a table could not be read, so the owner may be there.
std::optional<UserID> ownerFromTables(const Endpoint& local, const Endpoint& remote, int& error) {
  error = 0;
  if (!local.ipv6) {
    if (auto uid = readProcNetTable("/proc/net/tcp", local, remote, error)) return uid;
    auto uid = readProcNetTable("/proc/net/tcp6", mappedToIPv6(local), mappedToIPv6(remote), error);
    if (uid) error = 0;
    return uid;
  }
  return readProcNetTable("/proc/net/tcp6", local, remote, error);
}

// Found: the owner, or none for a remnant. NoSuchSocket or Unavailable: the
// caller decides whether to read the tables.
std::optional<UserID> ownerFromDiagnostics(const Endpoint& local, const Endpoint& remote,
                                           bool& answered, int& error) {
  DiagnosticsResult result = askSocketDiagnostics(local, remote);
  if (result.answer == DiagnosticsAnswer::NoSuchSocket && !local.ipv6) {
    // An IPv6 socket that reached an IPv4 address is listed under IPv6.
    DiagnosticsResult mapped = askSocketDiagnostics(mappedToIPv6(local), mappedToIPv6(remote));
    if (mapped.answer == DiagnosticsAnswer::Found) result = mapped;
  }
  if (result.answer == DiagnosticsAnswer::NoSuchSocket && tcpDiagnosticsMissing(local.ipv6)) {
    // The same ENOENT comes from a kernel without the handler: it knows
    // nothing of the socket either way.
    result.answer = DiagnosticsAnswer::Unavailable;
    result.error = EPROTONOSUPPORT;
  }
  answered = result.answer != DiagnosticsAnswer::Unavailable;
  error = answered ? 0 : result.error;
  if (result.answer != DiagnosticsAnswer::Found || result.inode == 0) {
    return std::nullopt;
  }
  return result.uid;
}

SocketAddress addressFrom(int (*query)(int, sockaddr*, socklen_t*), NativeSocketHandle socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (socket < 0 || query(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return {};
  }
  return SocketAddress::fromRecord(&storage, length);
}

}  // namespace

namespace socket_diagnostics {

// A dump that asks for no socket states lists nothing, so it costs nothing;
// with a handler it ends in an empty NLMSG_DONE, without one the kernel
// answers ENOENT: as an error for a missing family, inside the NLMSG_DONE
// for a missing protocol.
Handler probeHandler(int family, int protocol) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  request.idiag_states = 0;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) ReplyBuffer buffer;
  int error = 0;
  int remaining = static_cast<int>(exchangeWithDiagnostics(request, NLM_F_DUMP, buffer, error));
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    int code = 0;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Handler::Unknown;
      code = static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
    } else if (header->nlmsg_type == NLMSG_DONE) {
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof code)) {
        std::memcpy(&code, NLMSG_DATA(header), sizeof code);
      }
    } else {
      return Handler::Present;  // a socket after all: someone is there to list it
    }
    if (code == 0) return Handler::Present;
    return code == -ENOENT ? Handler::Missing : Handler::Unknown;
  }
  return Handler::Unknown;
}

}  // namespace socket_diagnostics

std::optional<UserID> tcpSocketOwner(const SocketAddress& local, const SocketAddress& remote,
                                     PeerOwnerLookup lookup, int* failure) {
  int ignored = 0;
  int& error = failure ? *failure : ignored;
  error = 0;
  auto localEnd = endpointOf(local);
  auto remoteEnd = endpointOf(remote);
  if (!localEnd || !remoteEnd || localEnd->ipv6 != remoteEnd->ipv6) return std::nullopt;
  switch (lookup) {
    case PeerOwnerLookup::SocketDiagnostics: {
      bool answered = false;
      return ownerFromDiagnostics(*localEnd, *remoteEnd, answered, error);
    }
    case PeerOwnerLookup::ProcNetTables:
      return ownerFromTables(*localEnd, *remoteEnd, error);
    case PeerOwnerLookup::Automatic: {
      bool answered = false;
      auto uid = ownerFromDiagnostics(*localEnd, *remoteEnd, answered, error);
      if (answered) return uid;
      return ownerFromTables(*localEnd, *remoteEnd, error);
    }
  }
  return std::nullopt;
}

SocketAddress localAddressOfSocket(NativeSocketHandle socket) {
  return addressFrom(::getsockname, socket);
}

SocketAddress peerAddressOfSocket(NativeSocketHandle socket) {
  return addressFrom(::getpeername, socket);
}

std::optional<UserID> connectedPeerOwner(NativeSocketHandle socket, PeerOwnerLookup lookup,
                                         int* failure) {
  if (failure) *failure = 0;
  SocketAddress local = localAddressOfSocket(socket);
  SocketAddress peer = peerAddressOfSocket(socket);
  if (local.size() == 0 || peer.size() == 0) return std::nullopt;
  // The far end's own address is our peer address, and its peer is us.
  return tcpSocketOwner(peer, local, lookup, failure);
}

std::string describeSocketAddress(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == sizeof(sockaddr_in)) {
    sockaddr_in record;
    std::memcpy(&record, address.bytes(), sizeof record);
    ::inet_ntop(AF_INET, &record.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port());
  }
  if (address.size() == sizeof(sockaddr_in6)) {
    sockaddr_in6 record;
    std::memcpy(&record, address.bytes(), sizeof record);
    ::inet_ntop(AF_INET6, &record.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(address.port());
  }
  return "unknown";
}

}  // namespace platform
