#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "forkgate_linux/RtnetlinkDumps.h"
#include "platform/Error.h"
#include "platform/Network.h"

struct mnl_socket;

namespace linuxhost {

// Reads the links and default routes of the network namespace it was opened in, by rtnetlink
// dumps over a socket of its own (libmnl). Each read blocks for the kernel's answer, at most a
// second. One reader serves one caller at a time.
class LinkStateReader {
 public:
  [[nodiscard]] static platform::Expected<std::unique_ptr<LinkStateReader>> open();
  ~LinkStateReader();
  LinkStateReader(const LinkStateReader&) = delete;
  LinkStateReader& operator=(const LinkStateReader&) = delete;

  [[nodiscard]] platform::Expected<platform::NWPath> readPath();

 private:
  explicit LinkStateReader(mnl_socket* socket);
  using DumpParser = std::function<DumpPart(std::string_view datagram, std::uint32_t sequence,
                                            std::uint32_t portId)>;
  // Sends one dump request and hands every datagram of the answer to the parser.
  [[nodiscard]] platform::Expected<void> dump(std::uint16_t type, unsigned char family,
                                              const DumpParser& parse);

  mnl_socket* const socket_;
  std::uint32_t sequence_ = 0;
};

}  // namespace linuxhost
