#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Verdict.h"
#include "forkgate_linux/ProviderRequestFrame.h"

namespace forkgate::fuzz {

// The first byte picks the channel's request limit, the rest is what a client sent. The decoder
// takes whole requests off the front until it waits for more or refuses one; what it took, framed
// again, must be exactly the bytes consumed, every request within the limit, and a refusal or a
// wait must be what the next header says.
inline Verdict checkProviderRequestFrames(std::string_view input) {
  if (input.empty()) return Verdict::rejected;
  constexpr std::size_t limits[] = {0, 1, 16, 1024 * 1024};
  const std::size_t limit = limits[static_cast<std::uint8_t>(input[0]) % std::size(limits)];
  std::string_view stream = input.substr(1);
  std::string reframed;
  std::size_t requests = 0;
  for (;;) {
    const linuxhost::RequestFrame frame = linuxhost::decodeRequestFrame(stream, limit);
    std::uint32_t announced = 0;
    for (std::size_t i = 0; i < linuxhost::kRequestHeaderBytes && i < stream.size(); ++i) {
      announced = (announced << 8) | static_cast<std::uint8_t>(stream[i]);
    }
    const bool headerComplete = stream.size() >= linuxhost::kRequestHeaderBytes;
    switch (frame.status) {
      case linuxhost::RequestFrame::Status::complete:
        if (!headerComplete || frame.declaredLength != announced || announced > limit ||
            frame.payload.size() != announced ||
            frame.frameBytes != linuxhost::kRequestHeaderBytes + announced ||
            frame.payload.data() != stream.data() + linuxhost::kRequestHeaderBytes) {
          return Verdict::broken;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
          reframed.push_back(static_cast<char>(announced >> shift));
        }
        reframed.append(frame.payload);
        stream.remove_prefix(frame.frameBytes);
        ++requests;
        continue;
      case linuxhost::RequestFrame::Status::tooLarge:
        if (!headerComplete || frame.declaredLength != announced || announced <= limit) {
          return Verdict::broken;
        }
        break;
      case linuxhost::RequestFrame::Status::incomplete:
        if (headerComplete &&
            (announced > limit || stream.size() >= linuxhost::kRequestHeaderBytes + announced)) {
          return Verdict::broken;
        }
        break;
    }
    break;
  }
  if (reframed != input.substr(1, reframed.size())) return Verdict::broken;
  return requests > 0 ? Verdict::accepted : Verdict::rejected;
}

}  // namespace forkgate::fuzz
