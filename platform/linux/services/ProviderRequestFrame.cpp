/*
 * Cuts one length-prefixed request out of the bytes buffered so far without consuming them, so the
 * caller can ask again as more arrive.
 */
#include "forkgate_linux/ProviderRequestFrame.h"

namespace linuxhost {

RequestFrame decodeRequestFrame(std::string_view buffered, std::size_t maximumRequestBytes) {
  RequestFrame frame;
  if (buffered.size() < kRequestHeaderBytes) return frame;
  for (std::size_t i = 0; i < kRequestHeaderBytes; ++i) {
    frame.declaredLength = (frame.declaredLength << 8) | static_cast<std::uint8_t>(buffered[i]);
  }
  if (frame.declaredLength > maximumRequestBytes) {
    frame.status = RequestFrame::Status::tooLarge;
    return frame;
  }
  // The subtraction cannot wrap, since a whole header is known to be there.
  if (buffered.size() - kRequestHeaderBytes < frame.declaredLength) return frame;
  frame.status = RequestFrame::Status::complete;
  frame.payload = buffered.substr(kRequestHeaderBytes, frame.declaredLength);
  frame.frameBytes = kRequestHeaderBytes + frame.declaredLength;
  return frame;
}

}  // namespace linuxhost
