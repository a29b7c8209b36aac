/*
 * Parses JSON text, reads its members under strict type checks and writes documents back as text.
 * Readers hold the DecodingFailure by reference, so several of them can share one failure slot.
 * Typed reads go through member or optionalMember, which return null once a failure is recorded,
 * so later reads yield defaults without further checks. Callers must test failed() before using
 * what they built, since a default of 0 or false looks like a real value.
 */
#include "control/JsonCoding.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace forkgate {

namespace {

// The final return covers a code outside the enumerators, which the enum's underlying long can
// hold.
const char* kindName(DecodingErrorCode code) {
  switch (code) {
    case DecodingErrorDataCorrupted:
      return "dataCorrupted";
    case DecodingErrorKeyNotFound:
      return "keyNotFound";
    case DecodingErrorValueNotFound:
      return "valueNotFound";
    case DecodingErrorTypeMismatch:
      return "typeMismatch";
  }
  return "dataCorrupted";
}

}  // namespace

std::string compactJsonText(const nlohmann::ordered_json& document) {
  // An indent of -1 keeps everything on one line, and non-ASCII text stays as UTF-8. The replace
  // handler matters because the default one throws on invalid UTF-8.
  return document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

platform::Expected<nlohmann::json> parseJsonDocument(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, so that state must be tested
  // before the document is used.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return platform::Error{DecodingErrorDomain, DecodingErrorDataCorrupted,
                           "dataCorrupted: The given data was not valid JSON."};
  }
  return document;
}

void DecodingFailure::fail(DecodingErrorCode code, std::string_view path, std::string_view detail) {
  std::string description = kindName(code);
  // A missing key is described by its path alone, as in keyNotFound: "entries[2].id"; the detail
  // is ignored here.
  if (code == DecodingErrorKeyNotFound) {
    description.append(": \"").append(path).append("\"");
  } else {
    // The document's top value has an empty path, so the "at" part is left out: typeMismatch:
    // expected object.
    if (!path.empty()) description.append(" at \"").append(path).append("\"");
    description.append(": ").append(detail);
  }
  failWithDescription(code, std::move(description));
}

void DecodingFailure::failWithDescription(DecodingErrorCode code, std::string description) {
  // Readers stop by themselves after a failure, but direct callers such as decodeJsonString can
  // still arrive here, and their later error must not replace the first.
  if (error_) return;
  error_ = platform::Error{DecodingErrorDomain, code, std::move(description)};
}

std::string memberPath(std::string_view path, std::string_view key) {
  std::string result(path);
  // No dot is put before a top-level key: "" and "entries" give "entries", while "entries[2]" and
  // "id" give "entries[2].id".
  if (!result.empty()) result.push_back('.');
  return result.append(key);
}

std::string elementPath(std::string_view path, std::size_t index) {
  return std::string(path).append("[").append(std::to_string(index)).append("]");
}

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string path,
                                   DecodingFailure& failure)
    : object_(nullptr), path_(std::move(path)), failure_(failure) {
  // Only a pointer to the value is kept, so the parsed document must outlive the reader. For
  // anything but an object the pointer stays null, which the reads and contains check.
  if (value.is_object()) {
    object_ = &value;
  } else if (value.is_null()) {
    failure_.fail(DecodingErrorValueNotFound, path_, "expected object, found null");
  } else {
    failure_.fail(DecodingErrorTypeMismatch, path_, "expected object");
  }
}

bool JsonObjectReader::contains(std::string_view key) const {
  // Unlike the reads, this ignores an earlier failure and counts a null value as present.
  return object_ != nullptr && object_->find(key) != object_->end();
}

const nlohmann::json* JsonObjectReader::optionalMember(std::string_view key) {
  if (object_ == nullptr || failure_.failed()) return nullptr;
  const auto found = object_->find(key);
  // Missing and null both give a null pointer without recording a failure, so an earlier failure
  // and an absent member look the same to the caller.
  if (found == object_->end() || found->is_null()) return nullptr;
  return &*found;
}

const nlohmann::json* JsonObjectReader::member(std::string_view key) {
  if (object_ == nullptr || failure_.failed()) return nullptr;
  const auto found = object_->find(key);
  if (found == object_->end()) {
    failure_.fail(DecodingErrorKeyNotFound, pathOf(key), "");
    return nullptr;
  }
  if (found->is_null()) {
    failure_.fail(DecodingErrorValueNotFound, pathOf(key), "found null");
    return nullptr;
  }
  return &*found;
}

std::string decodeJsonString(const nlohmann::json& value, std::string_view path,
                             DecodingFailure& failure) {
  if (!value.is_string()) {
    failure.fail(DecodingErrorTypeMismatch, path, "expected string");
    return {};
  }
  return value.get<std::string>();
}

std::string JsonObjectReader::string(std::string_view key) {
  const nlohmann::json* value = member(key);
  return value ? decodeJsonString(*value, pathOf(key), failure_) : std::string();
}

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) {
  const nlohmann::json* value = optionalMember(key);
  if (value == nullptr) return std::nullopt;
  std::string text = decodeJsonString(*value, pathOf(key), failure_);
  // A value of the wrong type came back as an empty string; this keeps it from passing as a
  // present but empty member.
  if (failure_.failed()) return std::nullopt;
  return text;
}

bool JsonObjectReader::boolean(std::string_view key) {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    failure_.fail(DecodingErrorTypeMismatch, pathOf(key), "expected boolean");
    return false;
  }
  return value->get<bool>();
}

double JsonObjectReader::number(std::string_view key) {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return 0;
  // Integers count as numbers too, so 5 reads as 5.0. Integers beyond 2^53 may be rounded by the
  // conversion.
  if (!value->is_number()) {
    failure_.fail(DecodingErrorTypeMismatch, pathOf(key), "expected number");
    return 0;
  }
  return value->get<double>();
}

std::int64_t JsonObjectReader::int64(std::string_view key) {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return 0;
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // conversion could wrap: 9223372036854775807 passes and 9223372036854775808 fails. A number
  // written as 1.0 is a float and is refused.
  const bool fits = value->is_number_integer() &&
                    (!value->is_number_unsigned() ||
                     value->get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    failure_.fail(DecodingErrorTypeMismatch, pathOf(key), "expected 64-bit integer");
    return 0;
  }
  return value->get<std::int64_t>();
}

std::optional<std::uint16_t> JsonObjectReader::optionalUInt16(std::string_view key) {
  const nlohmann::json* value = optionalMember(key);
  if (value == nullptr) return std::nullopt;
  // "-0" parses as a signed integer; every other negative number is out of range anyway.
  const bool fits = value->is_number_unsigned()  ? value->get<std::uint64_t>() <= 65535
                    : value->is_number_integer() ? value->get<std::int64_t>() == 0
                                                 : false;
  if (!fits) {
    failure_.fail(DecodingErrorTypeMismatch, pathOf(key), "expected integer 0...65535");
    return std::nullopt;
  }
  // Only 0 to 65535 gets this far, so reading as signed and then narrowing loses nothing; 65536
  // and -1 were both refused above.
  return static_cast<std::uint16_t>(value->get<std::int64_t>());
}

}  // namespace forkgate
