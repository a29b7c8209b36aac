/*
 * Holds configuration data as one recursive value type: text, numbers, flags, bytes, or arrays and
 * dictionaries of further values.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/Data.h"

namespace platform {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;

// A property-list value, as provider configurations and options carry them.
struct PlistValue {
  using Storage =
      std::variant<std::string, bool, std::int64_t, double, Data, PlistArray, PlistDictionary>;
  Storage value;

  // The default is an empty string, as there is no separate null state.
  PlistValue() : value(std::string()) {}
  template <class T>
  PlistValue(T v) : value(std::move(v)) {}
  PlistValue(const char* text) : value(std::string(text)) {}
  // PlistValue(7) holds a std::int64_t, so it is read back with getIf<std::int64_t>().
  PlistValue(int number) : value(std::int64_t{number}) {}

  // Null when another kind is held; nothing is converted.
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const PlistValue&, const PlistValue&) = default;
};

}  // namespace platform
