/*
 * Loads a JSON registration into a Registration and falls back to a default-constructed one when
 * the file is absent, cannot be read, fails the ownership checks or does not parse.
 * RegistrationSource reads on first use and keeps the result under its mutex; readRegistration
 * vets the file and its directory before parseRegistration sees the bytes. Parsing is all or
 * nothing: the first bad member ends it, and what was parsed before is dropped. The helpers hand
 * errors upward, and readRegistration alone turns them into a log line and defaults.
 */
#include "forkgate_linux/Registration.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform_core/PosixFiles.h"
#include "services/TrustedDirectory.h"

namespace linuxhost {

namespace {

using nlohmann::json;

// 1 MiB, given to readFile as its limit, since the file is held in memory whole while it is
// parsed.
constexpr std::size_t kMaximumRegistrationBytes = 1024 * 1024;
// Octal 020 (group write) and 002 (other write) together: mode 0644 leaves 0 and passes, 0664
// leaves 020 and is refused.
constexpr std::uint32_t kGroupOrOtherWritable = 022;

const platform::Logger& registrationLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "Registration");
  return logger;
}

// Errors made here all carry code 1, so only the description tells them apart; it has to name the
// offending member.
platform::Error invalid(std::string description) {
  return platform::Error{"io.veltrow.Forkgate.Registration", 1, std::move(description)};
}

// Declared ahead because plistValue and plistDictionary call each other to follow nested objects.
platform::Expected<platform::PlistValue> plistValue(const json& value, const std::string& where);

// `where` grows with the descent, so an error points at the exact member: for {"a":{"b":[1,null]}}
// under providerConfiguration it names "providerConfiguration.a.b[1]". One bad member fails the
// whole dictionary.
platform::Expected<platform::PlistDictionary> plistDictionary(const json& object,
                                                              const std::string& where) {
  if (!object.is_object()) return invalid(where + " is not an object");
  platform::PlistDictionary dictionary;
  for (const auto& [key, member] : object.items()) {
    platform::Expected<platform::PlistValue> value = plistValue(member, where + "." + key);
    if (!value) return value.error();
    dictionary.emplace(key, std::move(*value));
  }
  return dictionary;
}

platform::Expected<platform::PlistValue> plistValue(const json& value, const std::string& where) {
  switch (value.type()) {
    case json::value_t::string:
      return platform::PlistValue(value.get<std::string>());
    case json::value_t::boolean:
      return platform::PlistValue(value.get<bool>());
    // The parser gives this type to negative integers; zero and above arrive as number_unsigned.
    case json::value_t::number_integer:
      return platform::PlistValue(value.get<std::int64_t>());
    // Plist integers are held as signed 64-bit here, so 9223372036854775807 is accepted and
    // 9223372036854775808 is refused; without the test the cast below would turn it negative.
    case json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid(where + " is too large an integer");
      }
      return platform::PlistValue(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return platform::PlistValue(value.get<double>());
    case json::value_t::array: {
      platform::PlistArray array;
      for (std::size_t i = 0; i < value.size(); ++i) {
        platform::Expected<platform::PlistValue> element =
            plistValue(value[i], where + "[" + std::to_string(i) + "]");
        if (!element) return element.error();
        array.push_back(std::move(*element));
      }
      return platform::PlistValue(std::move(array));
    }
    case json::value_t::object: {
      platform::Expected<platform::PlistDictionary> dictionary = plistDictionary(value, where);
      if (!dictionary) return dictionary.error();
      return platform::PlistValue(std::move(*dictionary));
    }
    // Of the types left, JSON text yields only null here: binary values come from other formats,
    // and a discarded document was turned away in parseRegistration.
    default:
      return invalid(where + " is null, which a configuration cannot hold");
  }
}

// A null entry with lookupError 0 means the lookup worked and found nobody; a nonzero one means it
// failed, and its text is added. Either way the registration is refused. The entry's strings lie
// in hostUser's buffer, so this must run while that buffer exists.
platform::Expected<HostUser> userOf(const passwd* entry, int lookupError,
                                    const std::string& asked) {
  if (!entry) {
    return invalid("hostUser " + asked + " is not a user of this system" +
                   (lookupError != 0 ? " (" + std::string(std::strerror(lookupError)) + ")" : ""));
  }
  return HostUser{entry->pw_name, entry->pw_uid, entry->pw_gid};
}

platform::Expected<HostUser> hostUser(const json& value) {
  passwd entry{};
  passwd* found = nullptr;
  // Holds the strings the passwd entry points to; an entry that needs more room fails with ERANGE.
  std::vector<char> buffer(16384);
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    return userOf(found, error, "\"" + name + "\"");
  }
  // The bound goes before the cast, which would otherwise cut 4294967296 down to uid 0, root. It
  // also leaves out 0xffffffff, which is (uid_t)-1 and stands for "no user". Negative numbers are
  // not unsigned and fall through to the error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xfffffffeu) {
    const auto uid = static_cast<uid_t>(value.get<std::uint64_t>());
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    return userOf(found, error, std::to_string(uid));
  }
  return invalid("hostUser is neither a user name nor a uid");
}

// Both members are optional and keep their defaults when missing; members of other names are
// ignored.
platform::Expected<RegisteredVpnConfiguration> vpnConfiguration(const json& value,
                                                                const std::string& where) {
  if (!value.is_object()) return invalid(where + " is not an object");
  RegisteredVpnConfiguration configuration;
  if (const auto identifier = value.find("providerBundleIdentifier"); identifier != value.end()) {
    if (!identifier->is_string()) return invalid(where + ".providerBundleIdentifier is not text");
    configuration.providerBundleIdentifier = identifier->get<std::string>();
  }
  if (const auto map = value.find("providerConfiguration"); map != value.end()) {
    platform::Expected<platform::PlistDictionary> dictionary =
        plistDictionary(*map, where + ".providerConfiguration");
    if (!dictionary) return dictionary.error();
    configuration.providerConfiguration = std::move(*dictionary);
  }
  return configuration;
}

// Fixed text, not derived from Registration, so a change to the defaults there has to be repeated
// here.
std::string describeDefaults() {
  return "host user root, no provider configuration, no VPN configurations";
}

}  // namespace

// Every member is optional, so "{}" parses to the defaults. A hostUser is looked up in the user
// database, so the result depends on the system as well as on the text.
platform::Expected<Registration> parseRegistration(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, tested next.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return invalid("not JSON");
  if (!document.is_object()) return invalid("not a JSON object");
  Registration registration;
  if (const auto user = document.find("hostUser"); user != document.end()) {
    platform::Expected<HostUser> found = hostUser(*user);
    if (!found) return found.error();
    registration.hostUser = std::move(*found);
  }
  // An empty object differs from a missing member: it sets an empty dictionary, where a missing
  // one leaves no value.
  if (const auto map = document.find("providerConfiguration"); map != document.end()) {
    platform::Expected<platform::PlistDictionary> dictionary =
        plistDictionary(*map, "providerConfiguration");
    if (!dictionary) return dictionary.error();
    registration.providerConfiguration = std::move(*dictionary);
  }
  if (const auto list = document.find("vpnConfigurations"); list != document.end()) {
    if (!list->is_array()) return invalid("vpnConfigurations is not an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      platform::Expected<RegisteredVpnConfiguration> configuration =
          vpnConfiguration((*list)[i], "vpnConfigurations[" + std::to_string(i) + "]");
      if (!configuration) return configuration.error();
      registration.vpnConfigurations.push_back(std::move(*configuration));
    }
  }
  if (const auto directory = document.find("sharedFilesDirectory"); directory != document.end()) {
    // The type is tested first because get throws on a value that is not a string.
    if (!directory->is_string() || !directory->get<std::string>().starts_with('/')) {
      return invalid("sharedFilesDirectory is not an absolute path");
    }
    registration.sharedFilesDirectory = directory->get<std::string>();
  }
  if (const auto hold = document.find("holdFlowsWithoutExtension"); hold != document.end()) {
    if (!hold->is_boolean()) return invalid("holdFlowsWithoutExtension is not a boolean");
    registration.holdFlowsWithoutExtension = hold->get<bool>();
  }
  return registration;
}

Registration readRegistration(const std::string& path) {
  platform::Expected<platform::posix::OpenedFile> file = platform::posix::readFile(
      path, platform::posix::FinalLink::refuse, kMaximumRegistrationBytes);
  if (!file && file.error().code == ENOENT) {
    // A machine without a host application has none: nothing is wrong.
    registrationLog().info(
        "No registration at %{public}s; using %{public}s: only root may change the rules or ask "
        "the extension, and the rules come from the shared rules file alone",
        path, describeDefaults());
    return {};
  }
  if (!file) {
    registrationLog().error("No registration read from %{public}s (%{public}s); using %{public}s",
                            path, file.error().localizedDescription, describeDefaults());
    return {};
  }
  const platform::FileInfo& info = file->contents.info;
  // Stays empty while nothing speaks against the file; the first failed check fills it, and a
  // parse error further down uses it too.
  std::string refusal;
  // Only root can make the directories trusted, so checking them after the read shows that no
  // one else could have put the file there or swapped it while it was read.
  const platform::Expected<platform::posix::Descriptor> directory =
      openTrustedDirectory(platform::posix::directoryOf(path));
  if (!directory) {
    refusal = directory.error().localizedDescription;
  } else if (!info.isRegularFile) {
    refusal = "not a regular file";
  } else if (info.ownerUserId != 0) {
    refusal = "owned by uid " + std::to_string(info.ownerUserId) + ", not root";
  } else if ((info.permissions & kGroupOrOtherWritable) != 0) {
    refusal = "writable by group or others";
  }
  // Parsing waits for the checks, so the content of a refused file never takes effect, not even in
  // part.
  if (refusal.empty()) {
    platform::Expected<Registration> parsed = parseRegistration(file->contents.bytes);
    if (parsed) {
      registrationLog().info(
          "Registration %{public}s: host user %{public}s (uid %ld), provider configuration "
          "%{bool}d, %ld VPN configurations",
          path, parsed->hostUser.name, static_cast<long>(parsed->hostUser.uid),
          parsed->providerConfiguration.has_value(), parsed->vpnConfigurations.size());
      return std::move(*parsed);
    }
    refusal = parsed.error().localizedDescription;
  }
  registrationLog().error("Registration %{public}s not used (%{public}s); using %{public}s", path,
                          refusal, describeDefaults());
  return {};
}

// The first caller reads the file with the lock held, so concurrent callers wait and share that
// one result. Defaults after a failure are kept as well, so a file corrected later is not picked
// up by this call. The reference outlives the lock, which relies on registration_ not being
// replaced once set.
const Registration& RegistrationSource::registration() {
  platform::MutexLock lock(mutex_);
  if (!registration_) registration_ = readRegistration(path_);
  return *registration_;
}

}  // namespace linuxhost
