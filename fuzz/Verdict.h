#pragma once

namespace forkgate::fuzz {

// What one input did to a decoder under test; a fuzzer stops at `broken`, and every seed corpus
// holds inputs of both other kinds.
enum class Verdict {
  rejected,  // refused, as bad input must be
  accepted,  // decoded, and the decoded value keeps the properties the check asks for
  broken,    // the decoder and its check disagree
};

}  // namespace forkgate::fuzz
