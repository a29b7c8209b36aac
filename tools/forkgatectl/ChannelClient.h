#pragma once

#include <string>

#include "platform/Error.h"

namespace forkgatectl {

// Sends one request over the provider message channel (a Unix stream socket) and returns the
// answer's bytes. Framing, integers big-endian: the request is its length (4 bytes) and its
// bytes; the answer is a kind (1 byte: 0 data, 1 no data, 2 refused), a length (4 bytes) and
// its bytes. Errors: kExitUnreachable when there is no channel or it ends the connection before
// a whole answer (or stays silent for `answerWaitSeconds`), kExitRefused with the channel's
// reason, kExitExtensionError when the extension had no answer.
platform::Expected<std::string> exchangeMessage(const std::string& socketPath,
                                                const std::string& request,
                                                int answerWaitSeconds = 15);

}  // namespace forkgatectl
