#include "forkgate_linux/LinuxInterfaceAddresses.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <array>
#include <string>
#include <vector>

namespace {

using platform::AddressFamily;

// The numeric text of the address, or nothing when getnameinfo fails (anything but 0).
std::optional<std::string> numericHost(linuxhost::LinuxInterfaceAddresses& interfaces,
                                       const platform::SocketAddress& address,
                                       std::size_t bufferSize = platform::kNameInfoMaxHost) {
  std::vector<char> host(bufferSize, '#');
  if (interfaces.getnameinfo(address, host.data(), host.size(), platform::kNameInfoNumericHost) !=
      0) {
    return std::nullopt;
  }
  return std::string(host.data());
}

TEST(LinuxInterfaceAddressesTest, LoopbackHasItsIPv4AddressAndItFormats) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  const platform::Expected<std::vector<platform::InterfaceAddress>> list = interfaces.getifaddrs();
  ASSERT_TRUE(list);
  std::vector<std::string> loopbackAddresses;
  for (const platform::InterfaceAddress& entry : *list) {
    if (entry.name != "lo" || !entry.address || entry.address->family != AddressFamily::inet) {
      continue;
    }
    if (const std::optional<std::string> text = numericHost(interfaces, *entry.address)) {
      loopbackAddresses.push_back(*text);
    }
  }
  EXPECT_EQ(loopbackAddresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(LinuxInterfaceAddressesTest, EveryInternetAddressFormatsAndOtherFamiliesAreSkipped) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  const platform::Expected<std::vector<platform::InterfaceAddress>> list = interfaces.getifaddrs();
  ASSERT_TRUE(list);
  int otherFamilies = 0;
  for (const platform::InterfaceAddress& entry : *list) {
    ASSERT_TRUE(entry.name) << "every Linux entry is named";
    if (!entry.address) continue;
    const std::optional<std::string> text = numericHost(interfaces, *entry.address);
    if (entry.address->family == AddressFamily::other) {
      ++otherFamilies;
      EXPECT_EQ(text, std::nullopt) << *entry.name;
      continue;
    }
    ASSERT_TRUE(text) << *entry.name;
    // The text names the very address it came from.
    const std::optional<platform::SocketAddress> parsed = platform::SocketAddress::fromText(*text);
    ASSERT_TRUE(parsed) << *text;
    EXPECT_EQ(parsed->family, entry.address->family) << *text;
    EXPECT_EQ(parsed->bytes, entry.address->bytes) << *text;
  }
  EXPECT_GT(otherFamilies, 0) << "Linux lists a link-layer entry per interface";
}

TEST(LinuxInterfaceAddressesTest, NumericFormattingOfAddresses) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  for (const char* literal :
       {"127.0.0.1", "10.1.2.3", "0.0.0.0", "::1", "fe80::1", "2001:db8::5", "::ffff:192.0.2.1"}) {
    const std::optional<platform::SocketAddress> address =
        platform::SocketAddress::fromText(literal);
    ASSERT_TRUE(address) << literal;
    EXPECT_EQ(numericHost(interfaces, *address), literal);
  }
}

TEST(LinuxInterfaceAddressesTest, FormattingFailsForATooSmallBufferOrAnotherFamily) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  const std::optional<platform::SocketAddress> address =
      platform::SocketAddress::fromText("10.1.2.3");
  ASSERT_TRUE(address);
  EXPECT_EQ(numericHost(interfaces, *address, 8), std::nullopt);  // 8 characters and the NUL
  EXPECT_EQ(numericHost(interfaces, *address, 9), "10.1.2.3");
  EXPECT_EQ(numericHost(interfaces, platform::SocketAddress{}), std::nullopt);
  std::array<char, platform::kNameInfoMaxHost> host{};
  EXPECT_EQ(interfaces.getnameinfo(platform::SocketAddress{}, host.data(), host.size(),
                                   platform::kNameInfoNumericHost),
            EAI_FAMILY);
}

}  // namespace
