// The device identifier: the raw hardware address of the primary network
// interface ("en0" when the machine has one; see platform/DeviceInfo.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace RQFoundation {

class DeviceUtils {
 public:
  DeviceUtils() = delete;
  // Six bytes for an Ethernet address, unformatted; none without one.
  static std::optional<std::vector<std::uint8_t>> calculateDeviceGUID();
};

}  // namespace RQFoundation
