#pragma once

#include <functional>
#include <optional>
#include <string>

#include "RulesDocument.h"
#include "forkgate_linux/Registration.h"
#include "platform/Error.h"

namespace forkgatectl {

// Reads the rules file as the extension would: without following a link, and trusted only as
// the extension trusts it (a regular file, writable by its owner alone, owned by root or the
// host user). None when there is no file; an error that names the file and the reason for
// anything the extension would not load.
platform::Expected<std::optional<RulesDocument>> readRulesFile(const std::string& path,
                                                               const linuxhost::HostUser& host);

// One change of the rules file: `edit` runs on the current document (an empty one when there is
// no file) under an exclusive lock (a file beside the rules file, owned by the host user, mode
// 0600, so that no one else can hold it), and a changed document is written atomically: a new
// file created exclusively in the same folder, never through a link, owned by the host user,
// mode 0644, renamed over the path. Two changes never lose one another. True when the file
// changed; the file stays as it was on every error.
platform::Expected<bool> updateRulesFile(
    const std::string& path, const linuxhost::HostUser& host,
    const std::function<platform::Expected<void>(RulesDocument&)>& edit);

}  // namespace forkgatectl
