/*
 * Runs the bash completion of forkgatectl in a real bash and compares what it offers, text and
 * order, with a table. For each case a generated script loads the completion, sets the words of
 * the command line by hand, calls the completion function and prints the reply. The identifiers
 * offered come from a rules file written before the first case.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "ctl/CtlFixture.h"

namespace {

using forkgate_test::CtlFixture;

class CompletionTest : public CtlFixture {
 protected:
  // The words bash would offer after `line` (the last word being completed), with the
  // completion script loaded over stand-ins of bash-completion's two helpers it uses.
  std::string complete(const std::string& line) {
    // A failed write gives an empty string, which fails the case, since each expected text ends in
    // a newline.
    if (!forkgate_test::writeBytes(directory / "complete.sh", scriptFor(line))) return "";
    std::string out;
    // env -i leaves bash only PATH and the rules file's path, and 2>&1 puts shell errors into the
    // compared text.
    FILE* shell = ::popen(("env -i PATH=/usr/bin:/bin FORKGATE_RULES_FILE=" + rulesPath() +
                           " bash " + (directory / "complete.sh") + " 2>&1")
                              .c_str(),
                          "r");
    char buffer[4096];
    while (shell && std::fgets(buffer, sizeof buffer, shell)) out += buffer;
    if (shell) ::pclose(shell);
    return out;
  }

  static std::string scriptFor(const std::string& line) {
    // The line is pasted unquoted, so bash splits it and '' becomes an empty last word:
    // "forkgatectl log --f" gives three words, COMP_CWORD 2, cur "--f" and prev "log".
    return "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};"
           " words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
           "_filedir() { COMPREPLY=(FILES); }\n"
           "source " FORKGATE_SOURCE_DIR
           "/packaging/bash-completion/forkgatectl\n"
           "PATH=$(dirname " FORKGATECTL_PATH
           "):$PATH\n"
           "COMP_WORDS=(" +
           line +
           ")\n"
           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
           "_forkgatectl\n"
           "echo \"${COMPREPLY[*]}\"\n";
  }
};

TEST_F(CompletionTest, OffersCommandsTheirWordsAndTheApplicationsOfTheRulesFile) {
  // One ruled and one blocked application, so "rule set ''" must offer both.
  writeRules(R"({"rules": {"com.example.app": "direct"}, "blockedApps": ["com.bad.app"]})");
  const struct {
    const char* line;
    const char* offered;
  } cases[] = {
      {"forkgatectl ''",
       "rules rule default block unblock fallback vpn status apps reload clear-log log failures "
       "explain identify help\n"},
      {"forkgatectl apps --i", "--installed\n"},
      {"forkgatectl ru", "rules rule\n"},
      {"forkgatectl rule ''", "set rm\n"},
      {"forkgatectl rule set ''", "com.example.app com.bad.app\n"},
      {"forkgatectl rule set com.example.app ''", "vpn direct block\n"},
      {"forkgatectl fallback vpn ''", "block allow\n"},
      {"forkgatectl fallback direct ''", "block vpn\n"},
      {"forkgatectl --json unblock com.b", "com.bad.app\n"},
      {"forkgatectl log --route ''", "direct vpn blocked\n"},
      {"forkgatectl log --f", "--failures-file --follow\n"},
      {"forkgatectl status --f", "--failures-file\n"},
      {"forkgatectl --rules-file ''", "FILES\n"},
      {"forkgatectl vpn watch l", "lo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(complete(c.line), c.offered);
  }
}

}  // namespace
