/*
 * Lists the machine's network interfaces and picks one six-byte hardware address from them. The
 * choice works on a list passed in, so it needs no system call of its own; when the listing fails,
 * the list is empty and there is no address.
 */
#include "platform/DeviceInfo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>

namespace platform {

std::vector<NetworkInterface> networkInterfaces() {
  std::vector<NetworkInterface> interfaces;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return interfaces;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // An interface can appear once per address, and ifa_addr may be null; the AF_PACKET entry
    // carries the hardware address and index.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
    const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
    NetworkInterface interface;
    interface.name = entry->ifa_name;
    interface.index = static_cast<unsigned>(link->sll_ifindex);
    interface.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // sll_halen can exceed the eight bytes that sll_addr holds, so a 20-byte address is cut to 8.
    auto length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    interfaces.push_back(std::move(interface));
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::optional<std::vector<std::uint8_t>> chooseHardwareAddress(
    const std::vector<NetworkInterface>& interfaces, std::string_view preferred) {
  constexpr std::size_t kEthernetAddressLength = 6;
  for (const auto& interface : interfaces) {
    if (interface.name == preferred && interface.hardwareAddress.size() == kEthernetAddressLength) {
      return interface.hardwareAddress;
    }
  }
  // With no usable preferred interface, the lowest index wins whatever the list order: of indexes
  // 3 and 2, 2 is taken.
  const NetworkInterface* best = nullptr;
  for (const auto& interface : interfaces) {
    if (interface.isLoopback || interface.hardwareAddress.size() != kEthernetAddressLength) continue;
    if (!best || interface.index < best->index) best = &interface;
  }
  if (!best) return std::nullopt;
  return best->hardwareAddress;
}

std::optional<std::vector<std::uint8_t>> primaryHardwareAddress() {
  return chooseHardwareAddress(networkInterfaces());
}

}  // namespace platform
