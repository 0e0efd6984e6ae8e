// Network hardware: the address the device identifier is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool isLoopback = false;
  std::vector<std::uint8_t> hardwareAddress;
};

// The interfaces of this machine that have a link-layer address.
std::vector<NetworkInterface> networkInterfaces();

// The interface named preferred when it exists and has a 6-byte address;
// otherwise the non-loopback interface with the lowest index that has one.
std::optional<std::vector<std::uint8_t>> chooseHardwareAddress(
    const std::vector<NetworkInterface>& interfaces, std::string_view preferred = "en0");

// chooseHardwareAddress over this machine's interfaces.
std::optional<std::vector<std::uint8_t>> primaryHardwareAddress();

}  // namespace platform
