#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/InterfaceAddresses.h"
#include "platform/Network.h"

namespace sim {

struct SimInterface {
  std::string name;
  platform::NWInterfaceType type = platform::NWInterfaceType::other;
  std::vector<std::string> addresses;  // IPv4 and IPv6 literals
};

// The machine's interfaces: what getifaddrs lists, and the interface types path monitors report.
class SimInterfaceAddressList : public platform::InterfaceAddressList {
 public:
  void setInterfaces(std::vector<SimInterface> interfaces) { interfaces_ = std::move(interfaces); }
  const std::vector<SimInterface>& interfaces() const { return interfaces_; }
  // The type of the first interface with this name; other for an unknown name.
  platform::NWInterfaceType typeOf(const std::string& name) const;

  // An entry listed after those of the interfaces, as given (name or address may be missing).
  void addRawEntry(platform::InterfaceAddress entry) { rawEntries_.push_back(std::move(entry)); }
  void clearRawEntries() { rawEntries_.clear(); }
  // While set, getifaddrs fails with ENOMEM.
  void failGetifaddrs(bool fail) { failGetifaddrs_ = fail; }

  // One entry per address of each interface, in list order (an address that does not parse
  // gives an entry without one), then the raw entries.
  platform::Expected<std::vector<platform::InterfaceAddress>> getifaddrs() override;
  // Always numeric (inet_ntop); nonzero for a buffer that is too small or a family other than
  // IPv4 and IPv6.
  int getnameinfo(const platform::SocketAddress& address, char* host, std::size_t hostLength,
                  int flags) override;

 private:
  std::vector<SimInterface> interfaces_;
  std::vector<platform::InterfaceAddress> rawEntries_;
  bool failGetifaddrs_ = false;
};

}  // namespace sim
