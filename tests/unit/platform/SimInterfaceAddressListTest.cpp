/*
 * Checks the simulated interface list that answers getifaddrs and getnameinfo. Tests fill it with
 * configured interfaces and raw entries, then read it back through the calls production code would
 * use, including their failure results.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimInterfaceAddressList.h"

namespace {

using platform::NWInterfaceType;

// Renders an entry as "name host" so a whole list can be compared at once. The missing address is
// handled first because dereferencing an empty optional is undefined.
std::string entryText(sim::SimInterfaceAddressList& list, const platform::InterfaceAddress& entry) {
  std::string text = entry.name.value_or("<none>") + " ";
  if (!entry.address) return text + "<none>";
  char host[platform::kNameInfoMaxHost];
  if (list.getnameinfo(*entry.address, host, sizeof host, platform::kNameInfoNumericHost) != 0) {
    return text + "<unprintable>";
  }
  return text + host;
}

TEST(SimInterfaceAddressList, ListsEveryAddressInOrderThenRawEntries) {
  sim::SimInterfaceAddressList list;
  // Each address becomes its own entry, so en0 appears twice, while lo0 has no addresses and
  // yields none.
  list.setInterfaces({{"en0", NWInterfaceType::wifi, {"192.168.1.20", "fe80::1"}},
                      {"utun3", NWInterfaceType::other, {"10.8.0.2"}},
                      {"lo0", NWInterfaceType::loopback, {}}});
  // Raw entries can lack a name or an address, which setInterfaces is not used to express here.
  list.addRawEntry({std::nullopt, platform::SocketAddress::fromText("10.0.0.1")});
  list.addRawEntry({"en5", std::nullopt});

  auto entries = list.getifaddrs();
  ASSERT_TRUE(entries);
  std::vector<std::string> texts;
  for (const platform::InterfaceAddress& entry : *entries) texts.push_back(entryText(list, entry));
  EXPECT_EQ(texts, (std::vector<std::string>{"en0 192.168.1.20", "en0 fe80::1", "utun3 10.8.0.2",
                                             "<none> 10.0.0.1", "en5 <none>"}));
  EXPECT_EQ(list.typeOf("en0"), NWInterfaceType::wifi);
  // An unknown name is not an error; it falls back to other.
  EXPECT_EQ(list.typeOf("nope"), NWInterfaceType::other);
}

TEST(SimInterfaceAddressList, GetifaddrsCanFail) {
  sim::SimInterfaceAddressList list;
  list.failGetifaddrs(true);
  auto entries = list.getifaddrs();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().code, ENOMEM);
}

TEST(SimInterfaceAddressList, GetnameinfoNeedsRoomForTheTextAndItsNul) {
  sim::SimInterfaceAddressList list;
  const platform::SocketAddress address = *platform::SocketAddress::fromText("10.8.0.2");
  char host[16];
  EXPECT_NE(list.getnameinfo(address, host, 8, platform::kNameInfoNumericHost), 0);
  EXPECT_EQ(list.getnameinfo(address, host, 9, platform::kNameInfoNumericHost), 0);
  EXPECT_STREQ(host, "10.8.0.2");
  // A default-constructed address has no printable form and fails even with enough room.
  EXPECT_NE(list.getnameinfo(platform::SocketAddress{}, host, sizeof host, 0), 0);
}

}  // namespace
