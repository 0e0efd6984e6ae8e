#include "RQFoundation/Utilities/DeviceUtils.h"

#include "platform/DeviceInfo.h"

namespace RQFoundation {

std::optional<std::vector<std::uint8_t>> DeviceUtils::calculateDeviceGUID() {
  return platform::primaryHardwareAddress();
}

}  // namespace RQFoundation
