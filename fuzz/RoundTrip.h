#pragma once

#include <string>
#include <string_view>

namespace forkgate::fuzz {

enum class RoundTrip {
  rejected,  // the text did not decode
  stable,    // decoding the value's encoding gives a value with the same encoding
  unstable,  // the encoding did not decode, or decoded to a value that encodes differently
};

// Decodes `text`; when that succeeds, encodes the value, decodes that text and encodes again.
// A decoder and encoder that agree give the same text both times.
template <class Decode>
RoundTrip checkRoundTrip(std::string_view text, Decode decode) {
  auto first = decode(text);
  if (!first) return RoundTrip::rejected;
  const std::string encoded = encodeJson(*first);
  auto second = decode(encoded);
  if (!second) return RoundTrip::unstable;
  return encodeJson(*second) == encoded ? RoundTrip::stable : RoundTrip::unstable;
}

}  // namespace forkgate::fuzz
