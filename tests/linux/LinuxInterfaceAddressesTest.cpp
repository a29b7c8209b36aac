/*
 * Checks the listing of network interfaces and the numeric formatting of their addresses against
 * the running kernel. The first tests read the interfaces of the machine they run on, so they
 * assert only what holds for its loopback and for the entries it lists. One helper turns an
 * address into text, and another builds on it to collect the addresses of a single interface. The
 * last test uses that one in a network namespace of its own, where it can change links and
 * addresses and count how often the list is read from the kernel.
 */
#include "forkgate_linux/LinuxInterfaceAddresses.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"

namespace {

using platform::AddressFamily;

// The numeric text of the address, or nothing when getnameinfo fails (anything but 0).
std::optional<std::string> numericHost(linuxhost::LinuxInterfaceAddresses& interfaces,
                                       const platform::SocketAddress& address,
                                       std::size_t bufferSize = platform::kNameInfoMaxHost) {
  // The buffer is filled with a visible character and holds no NUL, so the text read back ends
  // where getnameinfo put its terminator and not at a zero that was there before.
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
    // The loopback interface usually has several entries, such as its link-layer one and ::1, so
    // the family is checked as well as the name.
    if (entry.name != "lo" || !entry.address || entry.address->family != AddressFamily::inet) {
      continue;
    }
    if (const std::optional<std::string> text = numericHost(interfaces, *entry.address)) {
      loopbackAddresses.push_back(*text);
    }
  }
  // Comparing the whole vector also rules out duplicates: the loopback address has to appear
  // exactly once.
  EXPECT_EQ(loopbackAddresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(LinuxInterfaceAddressesTest, EveryInternetAddressFormatsAndOtherFamiliesAreSkipped) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  const platform::Expected<std::vector<platform::InterfaceAddress>> list = interfaces.getifaddrs();
  ASSERT_TRUE(list);
  int otherFamilies = 0;
  for (const platform::InterfaceAddress& entry : *list) {
    ASSERT_TRUE(entry.name) << "every Linux entry is named";
    // An entry may carry a name but no address, and then there is nothing to format.
    if (!entry.address) continue;
    const std::optional<std::string> text = numericHost(interfaces, *entry.address);
    // Formatting is tried before the family is looked at, so these entries prove that an
    // unsupported family fails and does not produce some text.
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
  // The literals are already in their shortest usual form, so formatting has to return exactly the
  // same text. The last one keeps its dotted IPv4 ending.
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
  // Eight characters and the terminator fill nine bytes exactly, so this is the smallest buffer
  // that works.
  EXPECT_EQ(numericHost(interfaces, *address, 9), "10.1.2.3");
  EXPECT_EQ(numericHost(interfaces, platform::SocketAddress{}), std::nullopt);
  // Calls getnameinfo directly because the helper turns each failure into an empty result and the
  // error code would be lost.
  std::array<char, platform::kNameInfoMaxHost> host{};
  EXPECT_EQ(interfaces.getnameinfo(platform::SocketAddress{}, host.data(), host.size(),
                                   platform::kNameInfoNumericHost),
            EAI_FAMILY);
}

// The addresses of the interface `name`, as text, in the list's order.
std::vector<std::string> addressesOf(linuxhost::LinuxInterfaceAddresses& interfaces,
                                     const std::string& name) {
  std::vector<std::string> texts;
  const platform::Expected<std::vector<platform::InterfaceAddress>> list = interfaces.getifaddrs();
  // A failed listing looks the same to the caller as an interface without addresses.
  if (!list) return texts;
  for (const platform::InterfaceAddress& entry : *list) {
    if (entry.name != name || !entry.address) continue;
    if (const std::optional<std::string> text = numericHost(interfaces, *entry.address)) {
      texts.push_back(*text);
    }
  }
  return texts;
}

// The list is kept between calls, and every change of the kernel's shows at the next call.
TEST(LinuxInterfaceAddressesTest, ListIsReadAgainOnlyAfterTheKernelReportsAChange) {
  const std::unique_ptr<forkgate_test::NetworkNamespace> ns =
      forkgate_test::NetworkNamespace::create("ifaddrs");
  if (!ns) GTEST_SKIP() << "needs root and iproute2 to make a network namespace";
  const forkgate_test::NamespaceReturn back;
  ASSERT_TRUE(ns->enter());
  ASSERT_TRUE(ns->ip("link add fgaddr0 type veth peer name fgpeer0"));
  // Created only after entering the namespace, because a Linux socket belongs to the network
  // namespace its thread was in when it was opened.
  linuxhost::LinuxInterfaceAddresses interfaces;

  // The link exists but is never brought up, so the kernel gives it no IPv6 link-local address.
  // Its link-layer entry cannot be formatted and drops out, which leaves an empty list.
  EXPECT_EQ(addressesOf(interfaces, "fgaddr0"), std::vector<std::string>{});
  EXPECT_EQ(addressesOf(interfaces, "fgaddr0"), std::vector<std::string>{});
  // The first call reads the list from the kernel, and the second has to be answered from the kept
  // copy.
  EXPECT_EQ(interfaces.dumps(), 1u) << "nothing changed, nothing read again";

  ASSERT_TRUE(ns->ip("address add 192.0.2.7/24 dev fgaddr0"));
  // There is no waiting here: the command has finished, so the very next call has to show its
  // effect.
  EXPECT_EQ(addressesOf(interfaces, "fgaddr0"), std::vector<std::string>{"192.0.2.7"});
  ASSERT_TRUE(ns->ip("address add 198.51.100.9/24 dev fgaddr0"));
  std::vector<std::string> both = addressesOf(interfaces, "fgaddr0");
  // Sorted because the order in which the kernel lists the two addresses is not what is tested.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"192.0.2.7", "198.51.100.9"}));
  ASSERT_TRUE(ns->ip("address del 192.0.2.7/24 dev fgaddr0"));
  EXPECT_EQ(addressesOf(interfaces, "fgaddr0"), std::vector<std::string>{"198.51.100.9"});
  // A rename changes no address, yet a kept list would still hold the old name, so it has to count
  // as a change too.
  ASSERT_TRUE(ns->ip("link set fgaddr0 name fgaddr1"));
  EXPECT_EQ(addressesOf(interfaces, "fgaddr1"), std::vector<std::string>{"198.51.100.9"});
  // The count is taken after the rename has been picked up and compared only with itself, because
  // the number of reads caused by the commands above is not fixed.
  const std::size_t dumps = interfaces.dumps();
  EXPECT_EQ(addressesOf(interfaces, "fgaddr1"), std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ(interfaces.dumps(), dumps);
}

}  // namespace
