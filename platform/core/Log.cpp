/*
 * Turns a printf-like format and its typed arguments into log records and delivers them to a sink.
 * Logger::write renders the message, then passes the finished record to the sink it was given.
 * Rendering goes through walkFormat, which pairs conversions with arguments in order, and
 * renderConversion, which hides strings not marked public. The process-wide sink is one atomic
 * pointer, with a stderr sink standing in while it is null. The capturing and stderr sinks each
 * guard their own state or output with a mutex.
 */
#include "platform/Log.h"

#include "platform/RealtimeWallClock.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

namespace {

LogSink& fallbackSink() {
  // Both statics are built on first use, so logging works even during static initialization; the
  // clock comes first because the sink is built from it and is destroyed before it.
  static RealtimeWallClock clock;
  static StderrLogSink sink(clock);
  return sink;
}

std::atomic<LogSink*> installedSink{nullptr};

// Formats one numeric conversion with the C library, from the conversion's own text with the
// privacy modifier and length modifiers taken out (the value is passed at its full width).
std::string formatNumber(std::string_view conversion, const LogValue& value) {
  std::string spec = "%";
  std::size_t i = 1;
  // With "%{public}08llx" this jumps past the brace, the loop keeps "08" and drops "ll", and
  // PRIx64 then supplies both the 64-bit length and the x.
  if (i < conversion.size() && conversion[i] == '{') i = conversion.find('}') + 1;
  // Stops one short of the end, since the last character is the conversion type and is appended
  // separately.
  for (; i + 1 < conversion.size(); ++i) {
    const char c = conversion[i];
    if (c != 'h' && c != 'l' && c != 'z' && c != 'j') spec.push_back(c);
  }
  const char type = conversion.back();
  char buffer[64];
  if (const double* real = std::get_if<double>(&value)) {
    spec.push_back(type);
    std::snprintf(buffer, sizeof buffer, spec.c_str(), *real);
  } else {
    const std::int64_t integer = std::holds_alternative<bool>(value)
                                     ? std::int64_t{std::get<bool>(value)}
                                     : std::get<std::int64_t>(value);
    spec += (type == 'd' || type == 'i') ? PRId64
                                         : (type == 'u' ? PRIu64 : (type == 'x' ? PRIx64 : PRIX64));
    // Output beyond 63 characters is cut, so a very large field width cannot overrun the buffer.
    std::snprintf(buffer, sizeof buffer, spec.c_str(), integer);
  }
  return buffer;
}

// The message as one line of text that only says what it holds: control characters (C0, DEL and
// C1 in UTF-8) become \n, \r, \t or \xHH, and a backslash becomes \\, so that the bytes of a
// client cannot end the line, start a forged one or steer a terminal.
std::string escapedForOneLine(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  const auto hex = [&line](unsigned char byte) {
    // Holds a backslash, x, two hex digits and the terminating null.
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02x", byte);
    line += code;
  };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte == '\\') {
      line += "\\\\";
    } else if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if (byte == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      hex(byte);
    } else if (byte == 0xc2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      // Both bytes of a C1 control are consumed here: C2 9B becomes \xc2\x9b, while C2 A0, a
      // printable character's encoding, passes through unchanged.
      hex(byte);
      hex(static_cast<unsigned char>(message[++i]));
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  return line;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::error:
      return "error";
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when a new level is not handled.
  return "info";
}

// Returns the sink installed before, or null if there was none; passing null brings the stderr
// fallback back. Ownership stays with the caller, and a replaced sink must outlive any thread
// still holding a reference from currentLogSink.
LogSink* setLogSink(LogSink* sink) {
  return installedSink.exchange(sink, std::memory_order_acq_rel);
}

LogSink& currentLogSink() {
  LogSink* sink = installedSink.load(std::memory_order_acquire);
  return sink ? *sink : fallbackSink();
}

namespace {

// Walks a format, handing each literal character and each conversion with its argument to the
// callbacks. A conversion without an argument (or a broken one) ends the walk as literal text.
template <class OnLiteral, class OnConversion>
void walkFormat(std::string_view format, const std::vector<LogValue>& arguments,
                OnLiteral onLiteral, OnConversion onConversion) {
  std::size_t argument = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      onLiteral(format.substr(i, 1));
      continue;
    }
    // Tested before parsing, so "%%" prints one percent sign and uses up no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      onLiteral("%");
      ++i;
      continue;
    }
    const log_format::Conversion c = log_format::parseConversion(format, i);
    // "a %d b %d" with the single argument 5 renders as "a 5 b %d". Surplus arguments are simply
    // left unused.
    if (!c.valid || argument >= arguments.size()) {
      onLiteral(format.substr(i));
      return;
    }
    onConversion(format.substr(c.begin, c.end - c.begin), c, arguments[argument++]);
    // The loop's own increment then lands on the first character after the conversion.
    i = c.end - 1;
  }
}

// The value's held type decides before the conversion does: a string is printed or hidden whole,
// ignoring any width or precision. Only strings are subject to privacy; numbers and flags always
// appear in clear.
std::string renderConversion(std::string_view text, const log_format::Conversion& c,
                             const LogValue& value, PrivateStrings privateStrings) {
  if (const std::string* string = std::get_if<std::string>(&value)) {
    if (c.isPublic) return *string;
    return privateStrings == PrivateStrings::shownMarked ? "<private:" + *string + ">"
                                                         : "<private>";
  }
  if (c.kind == log_format::Kind::flag) {
    // An integer under a flag conversion counts as true unless it is 0.
    const bool flag = std::holds_alternative<bool>(value) ? std::get<bool>(value)
                                                          : std::get<std::int64_t>(value) != 0;
    return flag ? "true" : "false";
  }
  return formatNumber(text, value);
}

}  // namespace

std::string renderLogMessage(std::string_view format, const std::vector<LogValue>& arguments,
                             PrivateStrings privateStrings) {
  std::string message;
  message.reserve(format.size() + 16 * arguments.size());
  walkFormat(
      format, arguments, [&](std::string_view literal) { message.append(literal); },
      [&](std::string_view text, const log_format::Conversion& c, const LogValue& value) {
        message += renderConversion(text, c, value, privateStrings);
      });
  return message;
}

// Uses the same walk as the message but keeps only the converted arguments, so the result can be
// shorter than the input when the format has fewer conversions or a broken one. Private strings
// are always redacted here.
std::vector<std::string> renderLogArguments(std::string_view format,
                                            const std::vector<LogValue>& arguments) {
  std::vector<std::string> rendered;
  rendered.reserve(arguments.size());
  walkFormat(
      format, arguments, [](std::string_view) {},
      [&](std::string_view text, const log_format::Conversion& c, const LogValue& value) {
        rendered.push_back(renderConversion(text, c, value, PrivateStrings::redacted));
      });
  return rendered;
}

void Logger::write(LogSink& sink, LogLevel level, std::string_view format,
                   std::vector<LogValue> arguments) const {
  LogRecord record;
  record.level = level;
  record.subsystem = subsystem_;
  record.category = category_;
  record.format = std::string(format);
  // Must be rendered before the arguments are moved into the record on the next line.
  record.message = renderLogMessage(format, arguments);
  record.arguments = std::move(arguments);
  sink.write(record);
}

void CapturingLogSink::write(const LogRecord& record) {
  MutexLock lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  MutexLock lock(mutex_);
  return records_;
}

std::vector<LogRecord> CapturingLogSink::take() {
  MutexLock lock(mutex_);
  // Copying out and emptying happen under one lock, so a record written concurrently is returned
  // by this call or a later one, never lost between them.
  return std::exchange(records_, {});
}

void CapturingLogSink::clear() {
  MutexLock lock(mutex_);
  records_.clear();
}

void StderrLogSink::write(const LogRecord& record) {
  const double unixTime = clock_.now().timeIntervalSince1970();
  const std::time_t seconds = static_cast<std::time_t>(std::floor(unixTime));
  // Because seconds was floored, the fraction is never negative: -0.25 gives second -1 and 750
  // milliseconds.
  const int millis = static_cast<int>((unixTime - static_cast<double>(seconds)) * 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  const std::string message = escapedForOneLine(record.message);
  // Taken only once the stamp and message are ready, so threads sharing this sink wait for the
  // output alone.
  MutexLock lock(mutex_);
  std::fprintf(stderr, "%s.%03d %-5s [%s:%s] %s\n", stamp, millis, logLevelName(record.level),
               record.subsystem.c_str(), record.category.c_str(), message.c_str());
}

}  // namespace platform

namespace platform::log_format {

void formatDoesNotMatchArguments() {}

}  // namespace platform::log_format
