/*
 * Parses a text as JSON and passes it on only if it is an array of objects with string values, so
 * the caller can append to the result without checking its shape again.
 */
#include "direct/ConnectionFailuresFile.h"

#include <nlohmann/json.hpp>

#include "control/JsonCoding.h"

namespace forkgate {

namespace {

bool isObjectOfTexts(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (const nlohmann::json& member : value) {
    // One wrong value refuses the whole document: [{"host": 1}] fails here, while [] and [{}]
    // pass.
    if (!member.is_string()) return false;
  }
  return true;
}

}  // namespace

platform::Expected<nlohmann::json> decodeConnectionFailures(std::string_view text) {
  platform::Expected<nlohmann::json> document = parseJsonDocument(text);
  if (!document) return document;
  if (!document->is_array()) {
    return platform::Error{DecodingErrorDomain, DecodingErrorTypeMismatch, "not a JSON array"};
  }
  for (const nlohmann::json& element : *document) {
    if (!isObjectOfTexts(element)) {
      return platform::Error{DecodingErrorDomain, DecodingErrorTypeMismatch,
                             "an element is not an object of texts"};
    }
  }
  return document;
}

}  // namespace forkgate
