#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Error.h"

namespace forkgate {

// Errors of the JSON records' decoders. The localized description names the kind and the
// offending key with its path from the document's top, e.g. `keyNotFound: "entries[2].id"` or
// `typeMismatch at "destinationPort": expected integer 0...65535`.
inline constexpr const char* DecodingErrorDomain = "io.veltrow.Forkgate.DecodingError";

enum DecodingErrorCode : long {
  DecodingErrorDataCorrupted = 1,
  DecodingErrorKeyNotFound = 2,
  DecodingErrorValueNotFound = 3,
  DecodingErrorTypeMismatch = 4,
};

// Compact text of a document, members in insertion order. Text that is not valid UTF-8 is
// written with replacement characters instead of failing, so encoding a record never fails.
std::string compactJsonText(const nlohmann::ordered_json& document);

// Parses a whole document without throwing; text that is not one JSON value (including text
// that is not UTF-8) fails as data corrupted.
platform::Expected<nlohmann::json> parseJsonDocument(std::string_view text);

// Keeps the first failure of one document's decoding. Decoders read on after a failure and get
// default values, then report the failure instead of the value they built.
class DecodingFailure {
 public:
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  const platform::Error& error() const { return *error_; }
  // Records a failure at `path` unless an earlier one is kept.
  void fail(DecodingErrorCode code, std::string_view path, std::string_view detail);
  // Records the failure with exactly this description.
  void failWithDescription(DecodingErrorCode code, std::string description);

 private:
  std::optional<platform::Error> error_;
};

// The path of a member or element below `path`, as error descriptions show it.
std::string memberPath(std::string_view path, std::string_view key);
std::string elementPath(std::string_view path, std::size_t index);

// Strict reads of one JSON object's members: a required member must be present, not null and of
// the expected JSON type; an optional one may be missing or null. Members not read are ignored.
class JsonObjectReader {
 public:
  // Fails when `value` is not an object; every read then yields its default.
  JsonObjectReader(const nlohmann::json& value, std::string path, DecodingFailure& failure);

  [[nodiscard]] std::string string(std::string_view key);
  [[nodiscard]] std::optional<std::string> optionalString(std::string_view key);
  [[nodiscard]] bool boolean(std::string_view key);
  [[nodiscard]] double number(std::string_view key);
  [[nodiscard]] std::int64_t int64(std::string_view key);
  [[nodiscard]] std::optional<std::uint16_t> optionalUInt16(std::string_view key);
  // The raw member for nested decoding: required, or absent when missing or null.
  [[nodiscard]] const nlohmann::json* member(std::string_view key);
  [[nodiscard]] const nlohmann::json* optionalMember(std::string_view key);
  // Whether the object has the key, whatever its value.
  [[nodiscard]] bool contains(std::string_view key) const;

  std::string pathOf(std::string_view key) const { return memberPath(path_, key); }
  DecodingFailure& failure() { return failure_; }

 private:
  const nlohmann::json* object_;
  std::string path_;
  DecodingFailure& failure_;
};

// Checks `value` as a string at `path`, failing with a type mismatch otherwise.
std::string decodeJsonString(const nlohmann::json& value, std::string_view path,
                             DecodingFailure& failure);

}  // namespace forkgate
