#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace linuxhost {

// The application ID of a file of the system's Flatpak installation,
// /var/lib/flatpak/app/ID/ARCH/BRANCH/COMMIT/..., as Flatpak names it (org.mozilla.firefox).
[[nodiscard]] std::optional<std::string> flatpakApplicationIdOf(std::string_view path);

// The identifier of a file of an installed snap, /snap/NAME/REVISION/...: "snap.NAME", the
// prefix snapd's own names for the snap's applications share (its security tags are
// snap.NAME.APP), so that a rule for it covers every application of the snap.
[[nodiscard]] std::optional<std::string> snapIdentifierOf(std::string_view path);

}  // namespace linuxhost
