#include <gtest/gtest.h>

#include <string_view>

#include "InfoPlistCheck.h"
#include "ProviderConfigurationCheck.h"
#include "ProviderRequestFramesCheck.h"
#include "RegistrationCheck.h"
#include "RtnetlinkDumpCheck.h"
#include "support/FuzzSeeds.h"

namespace {

struct LinuxDecoderCorpus {
  const char* name;
  forkgate::fuzz::Verdict (*check)(std::string_view);
};

// The seeds of the Linux back end's decoders, as regression tests: every input that a fuzzer
// once found harmful is kept among them.
TEST(LinuxFuzzCorpus, SeedsHoldTheirChecks) {
  const LinuxDecoderCorpus corpora[] = {
      {"registration", forkgate::fuzz::checkRegistration},
      {"provider_configuration", forkgate::fuzz::checkProviderConfiguration},
      {"provider_request_frames", forkgate::fuzz::checkProviderRequestFrames},
      {"rtnetlink_dump", forkgate::fuzz::checkRtnetlinkDump},
      {"info_plist", forkgate::fuzz::checkInfoPlist},
  };
  for (const LinuxDecoderCorpus& corpus : corpora) {
    SCOPED_TRACE(corpus.name);
    forkgate_test::expectSeedsHold(corpus.name, corpus.check);
  }
}

}  // namespace
