#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "control/JsonCoding.h"
#include "core/ActivityLogEntryIPC.h"
#include "platform/Error.h"

namespace forkgate {

// The JSON form of one record: an object whose keys are the field names, in declaration order;
// "id" the upper-case UUID text, "timestamp" seconds since 2001-01-01 00:00:00 UTC, absent
// optionals left out. Written straight into the text rather than through a document tree, since
// the activity-log file carries up to 500 of them at every write; the text is the one the JSON
// library would write for that tree.
void appendJson(std::string& out, const ActivityLogEntryIPC& entry);
std::string encodeJson(const ActivityLogEntryIPC& entry);

// Reads a record from `value` found at `path`; on failure `failure` holds the error and the
// result is meaningless.
ActivityLogEntryIPC decodeActivityLogEntry(const nlohmann::json& value, std::string_view path,
                                           DecodingFailure& failure);
platform::Expected<ActivityLogEntryIPC> decodeActivityLogEntryIPC(std::string_view json);

}  // namespace forkgate
