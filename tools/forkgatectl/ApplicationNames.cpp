/*
 * Turns the APP word of a command line into the identifier that rules are kept under.
 * applicationNamed sorts the word by its form: a dotted one is taken as written, a path is checked
 * against the catalog when a rule is to be created, and another word is searched for among the
 * installed applications and then on the search path. The lookups share one InstalledApplications,
 * which builds the catalog and reads the list on first need and keeps both, so a dotted word costs
 * neither. Failures are returned as errors that carry the exit code.
 */
#include "ApplicationNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "ExitCodes.h"
#include "platform_core/PosixFiles.h"

namespace forkgatectl {

namespace {

constexpr std::size_t kMaximumDottedLength = 255;
constexpr std::size_t kMaximumPathLength = 4095;

bool isIdentifierCharacter(char c) {
  // The cast is needed because std::isalnum is undefined for negative values, which the bytes of
  // non-ASCII text are where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, compare
    // below 0x20 and make a name such as "Café" impossible.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

// Needs at least one dot and no empty piece: "python3.11" passes, while "firefox", ".app", "a..b"
// and "com.example." do not.
bool isDotted(std::string_view text) {
  if (text.size() > kMaximumDottedLength || text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing dot is caught: for "a." the second round
  // starts at 2, the size, and finds an empty piece. For "a.b" the last piece ends at 3, start
  // becomes 4 and the loop stops.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view piece = text.substr(start, dot - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), isIdentifierCharacter)) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

// An absolute path in the one form the kernel reports an executable by.
bool isCanonicalPath(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaximumPathLength || text.back() == '/') return false;
  // Skips the leading slash, which the caller has already checked. "/usr//bin" then fails on an
  // empty component and "/usr/../bin" on a dot one; nothing is normalised, since the identifier is
  // compared as text.
  std::size_t start = 1;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Works byte by byte, so "Firefox" and "firefox" become equal but "É" and "é" stay different in
// UTF-8.
std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The names a person may call an installed application by, in lower case.
std::vector<std::string> namesOf(const linuxhost::InstalledApplication& application) {
  // The same name may appear twice, as with an executable firefox displayed as "Firefox";
  // installedNamed counts by identifier, so this does no harm.
  std::vector<std::string> names{lowered(platform::posix::baseNameOf(application.executable))};
  if (application.displayName) names.push_back(lowered(*application.displayName));
  if (application.desktopId) names.push_back(lowered(*application.desktopId));
  return names;
}

// The name must be strictly longer than the word, which also keeps the index of the separator in
// range. "firefox" starts "firefox esr" and "firefox-esr", but not "firefoxes" and not "firefox"
// itself.
bool startsWithWord(const std::string& name, const std::string& word) {
  return name.size() > word.size() && name.compare(0, word.size(), word) == 0 &&
         std::string_view(" -_.").find(name[word.size()]) != std::string_view::npos;
}

std::string describe(const linuxhost::InstalledApplication& application) {
  std::string text = application.identifier + "  (";
  if (application.displayName) text += *application.displayName + ", ";
  return text + application.source + ", " + application.executable + ")";
}

std::string lastFailure(const linuxhost::ProgramIdentity& identity) {
  // Searched from the end because the deciding check comes last; an earlier failure may have been
  // a source that simply did not apply.
  for (auto check = identity.checks.rbegin(); check != identity.checks.rend(); ++check) {
    if (!check->failure.empty()) return check->path + " " + check->failure;
  }
  return identity.file + " is not trusted";
}

// A path as a rule's key: it must be what the extension calls the program at it, when there is
// one.
platform::Expected<NamedApplication> programAt(const std::string& path,
                                               InstalledApplications& applications) {
  struct stat facts {};
  // A path that cannot be looked at is accepted as written, so a rule can be made before its
  // program is installed. lstat does not follow a final link, so a dangling link counts as present
  // and goes on to the catalog.
  if (::lstat(path.c_str(), &facts) != 0) return NamedApplication{path, {}, {}};
  const linuxhost::ProgramIdentity identity = applications.catalog().identifyProgram(path);
  // Comes before the test for an identifier, so that a passing read failure asks for another try
  // instead of rejecting the path as unidentifiable.
  if (identity.transient) {
    return ctlError(kExitFailure, "\"" + path + "\" cannot be read now (" + lastFailure(identity) +
                                      "); try again");
  }
  if (!identity.identifier) {
    return ctlError(kExitUsage, "\"" + path + "\" is no program the extension can identify (" +
                                    lastFailure(identity) + "): no rule would ever match it");
  }
  // A rule under the path would not be found for a program that goes by another identifier, so the
  // person is told which one to give.
  if (*identity.identifier != path) {
    return ctlError(kExitUsage, "the extension knows the program \"" + path + "\" as " +
                                    *identity.identifier + " (" + identity.source +
                                    "): give that identifier");
  }
  return NamedApplication{path, identity.displayName, {}};
}

platform::Expected<NamedApplication> installedNamed(const std::string& word,
                                                    InstalledApplications& applications) {
  const std::string wanted = lowered(word);
  // Keyed by identifier, so an application that matches by several names or is listed twice counts
  // once and does not make the word ambiguous. The map also puts the choices in the error message
  // in a stable order.
  std::map<std::string, linuxhost::InstalledApplication> exact;
  std::map<std::string, linuxhost::InstalledApplication> byFirstWord;
  for (const linuxhost::InstalledApplication& application : applications.list()) {
    for (const std::string& name : namesOf(application)) {
      if (name == wanted) exact.try_emplace(application.identifier, application);
      if (startsWithWord(name, wanted))
        byFirstWord.try_emplace(application.identifier, application);
    }
  }
  // The search path is tried before first-word matches are used, so a program called exactly by
  // the word wins over an application whose name merely starts with it. The word keeps its case
  // here, unlike in the comparison above. A program without an identifier is passed over, and the
  // first-word matches still get their chance.
  if (exact.empty()) {
    if (std::optional<std::string> program = applications.catalog().programOnSearchPath(word)) {
      const linuxhost::ProgramIdentity identity = applications.catalog().identifyProgram(*program);
      if (identity.identifier) {
        exact.try_emplace(
            *identity.identifier,
            linuxhost::InstalledApplication{
                *identity.identifier, identity.source, identity.displayName, *program, {}, {}});
      }
    }
  }
  const std::map<std::string, linuxhost::InstalledApplication>& matches =
      exact.empty() ? byFirstWord : exact;
  if (matches.empty()) {
    return ctlError(kExitUsage, "no installed application is called \"" + word +
                                    "\" (by name, desktop file ID or program name; forkgatectl "
                                    "apps --installed lists them), and it is no identifier");
  }
  if (matches.size() > 1) {
    std::string list;
    for (const auto& [identifier, application] : matches) list += "\n  " + describe(application);
    return ctlError(kExitUsage, "\"" + word + "\" names " + std::to_string(matches.size()) +
                                    " installed applications; give one's identifier:" + list);
  }
  const linuxhost::InstalledApplication& application = matches.begin()->second;
  return NamedApplication{application.identifier, application.displayName,
                          "\"" + word + "\" is " + describe(application)};
}

}  // namespace

IdentifierForm identifierFormOf(std::string_view text) {
  // The test for empty text also protects the call of front() below.
  if (text.empty() || text.size() > kMaximumPathLength || hasControlCharacter(text)) {
    return IdentifierForm::impossible;
  }
  if (text.front() == '/') {
    // A malformed path is impossible rather than a word, so "/usr//bin/curl" is never searched for
    // as an application's name.
    return isCanonicalPath(text) ? IdentifierForm::path : IdentifierForm::impossible;
  }
  if (isDotted(text)) return IdentifierForm::dotted;
  // Takes in whatever failed the dotted test, so "Firefox ESR" and "com.example." are both looked
  // up by name.
  return IdentifierForm::word;
}

linuxhost::ApplicationCatalog& InstalledApplications::catalog() {
  if (!catalog_) catalog_ = std::make_unique<linuxhost::ApplicationCatalog>();
  return *catalog_;
}

const std::vector<linuxhost::InstalledApplication>& InstalledApplications::list() {
  // The optional records that the list was read, not that it holds anything: an empty result is
  // kept too and not fetched again. The returned reference is valid as long as this object.
  if (!list_) list_ = catalog().installed();
  return *list_;
}

std::optional<std::string> InstalledApplications::displayNameOf(const std::string& identifier) {
  for (const linuxhost::InstalledApplication& application : list()) {
    if (application.identifier == identifier) return application.displayName;
  }
  return std::nullopt;
}

platform::Expected<NamedApplication> applicationNamed(const std::string& word, ApplicationUse use,
                                                      InstalledApplications& applications) {
  switch (identifierFormOf(word)) {
    case IdentifierForm::impossible:
      return ctlError(kExitUsage,
                      "\"" + word +
                          "\" is no application: give an identifier (com.example.app, "
                          "firefox-esr, snap.NAME, /usr/bin/curl) or an installed application's "
                          "name");
    case IdentifierForm::dotted:
      return NamedApplication{word, {}, {}};
    case IdentifierForm::path:
      // Only a new rule needs the program's check. A find must accept the path as written, or a
      // rule for a program since removed could not be addressed.
      if (use == ApplicationUse::create) return programAt(word, applications);
      return NamedApplication{word, {}, {}};
    case IdentifierForm::word:
      return installedNamed(word, applications);
  }
  return ctlError(kExitUsage, "\"" + word + "\" is no application");
}

}  // namespace forkgatectl
