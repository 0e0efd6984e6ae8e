/*
 * Checks how a hardware address is chosen, first from made-up interface lists and then on the
 * running machine. en0 wins if it has a six-byte address; otherwise the non-loopback interface
 * with the lowest index and such an address is taken, and without one there is no result.
 */
#include <gtest/gtest.h>

#include "platform/DeviceInfo.h"

namespace {

using platform::NetworkInterface;
using Address = std::vector<std::uint8_t>;

const Address kA{0x02, 0, 0, 0, 0, 0x0a};
const Address kB{0x02, 0, 0, 0, 0, 0x0b};
const Address kC{0x02, 0, 0, 0, 0, 0x0c};

TEST(DeviceInfoTest, ChoosesEn0ElseLowestIndexedNonLoopbackEthernetAddress) {
  // The loopback entry has a six-byte address and the lowest index in the lists, so only its flag
  // can rule it out.
  const NetworkInterface loopback{"lo", 1, true, Address(6, 0)};
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    std::optional<Address> expected;
  } cases[] = {
      {"en0 wins over a lower index", {loopback, {"eth0", 2, false, kA}, {"en0", 5, false, kB}}, kB},
      {"lowest index, not list order", {loopback, {"wlan0", 4, false, kA}, {"eth0", 3, false, kC}}, kC},
      {"addresses of other lengths are skipped",
       {loopback, {"ib0", 2, false, Address(20, 1)}, {"eth1", 7, false, kA}}, kA},
      {"en0 without an Ethernet address falls back", {{"en0", 2, false, {}}, {"eth0", 3, false, kB}}, kB},
      {"only loopback", {loopback}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(platform::chooseHardwareAddress(c.interfaces), c.expected) << c.what;
  }
}

TEST(DeviceInfoTest, MachineAddressIsOneOfItsInterfaces) {
  auto interfaces = platform::networkInterfaces();
  auto address = platform::primaryHardwareAddress();
  if (!address) GTEST_SKIP() << "this machine has no Ethernet-like interface";
  EXPECT_EQ(address->size(), 6u);
  bool found = false;
  // The same address on a loopback interface would not count as a match.
  for (auto& interface : interfaces) found = found || (!interface.isLoopback && interface.hardwareAddress == *address);
  EXPECT_TRUE(found);
}

}  // namespace
