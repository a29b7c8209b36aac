#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Date.h"
#include "platform/Mutex.h"

namespace platform {

enum class LogLevel { debug, info, error };

const char* logLevelName(LogLevel level);

// One argument as the log stores it. Strings stay private (shown as "<private>") unless the
// format marks them public; numbers and flags are always shown.
using LogValue = std::variant<std::string, std::int64_t, bool, double>;

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string subsystem;
  std::string category;
  std::string format;
  std::vector<LogValue> arguments;
  std::string message;  // the line as the log shows it, private values redacted
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Asked before a record is built, so disabled levels cost nothing.
  virtual bool isEnabled(LogLevel level) const = 0;
  virtual void write(const LogRecord& record) = 0;
};

// The sink every Logger writes to; a process-wide setting, replaced by System installation.
// Without one, records go to standard error. Returns the sink installed before.
LogSink* setLogSink(LogSink* sink);
LogSink& currentLogSink();

// How a rendering shows the strings that the format keeps private: as the log shows them, or with
// their value and marked as private ("<private:value>"), for a what-if tool whose reader wrote
// the values.
enum class PrivateStrings { redacted, shownMarked };

// Renders a format with its arguments as the log shows it. Formats are checked at compile time,
// so here every conversion has its argument.
std::string renderLogMessage(std::string_view format, const std::vector<LogValue>& arguments,
                             PrivateStrings privateStrings = PrivateStrings::redacted);

// Each argument as the rendered message shows it (private strings as "<private>"), in order.
std::vector<std::string> renderLogArguments(std::string_view format,
                                            const std::vector<LogValue>& arguments);

namespace log_format {

enum class Kind { string, integer, flag, real };

template <class T>
constexpr Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::flag;
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    return Kind::integer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::real;
  } else {
    static_assert(std::is_convertible_v<const U&, std::string_view>,
                  "log arguments are strings, integers, flags or floating-point numbers");
    return Kind::string;
  }
}

// One conversion of a format: where it starts and ends, whether it is public, and what it takes.
struct Conversion {
  std::size_t begin = 0;
  std::size_t end = 0;
  Kind kind = Kind::string;
  bool isPublic = false;
  bool valid = false;
};

// Parses the conversion that starts at format[at] == '%' (not "%%"). Accepted: an optional
// {public}, {private} or {bool} modifier, flags, width, precision, the length modifiers h, l,
// ll, z, j, and the conversions s, d, i, u, x, X, f, e, g.
constexpr Conversion parseConversion(std::string_view format, std::size_t at) {
  Conversion c;
  c.begin = at;
  std::size_t i = at + 1;
  bool isFlag = false;
  if (i < format.size() && format[i] == '{') {
    std::size_t close = format.find('}', i);
    if (close == std::string_view::npos) return c;
    std::string_view modifier = format.substr(i + 1, close - i - 1);
    if (modifier == "public") {
      c.isPublic = true;
    } else if (modifier == "bool") {
      isFlag = true;
    } else if (modifier != "private") {
      return c;
    }
    i = close + 1;
  }
  while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == ' ' ||
                               format[i] == '#' || format[i] == '0')) {
    ++i;
  }
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
  if (i < format.size() && format[i] == '.') {
    ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
  }
  while (i < format.size() &&
         (format[i] == 'h' || format[i] == 'l' || format[i] == 'z' || format[i] == 'j')) {
    ++i;
  }
  if (i >= format.size()) return c;
  switch (format[i]) {
    case 's':
      if (isFlag) return c;
      c.kind = Kind::string;
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      c.kind = isFlag ? Kind::flag : Kind::integer;
      break;
    case 'f':
    case 'e':
    case 'g':
      if (isFlag) return c;
      c.kind = Kind::real;
      break;
    default:
      return c;
  }
  c.end = i + 1;
  c.valid = true;
  return c;
}

// Called only when a format is wrong; being non-constexpr, it turns the mistake into a
// compile-time error at the logging call.
void formatDoesNotMatchArguments();

template <class... Args>
constexpr void check(std::string_view format) {
  constexpr Kind kinds[] = {kindOf<Args>()..., Kind::string};
  std::size_t argument = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    Conversion c = parseConversion(format, i);
    if (!c.valid || argument >= sizeof...(Args) || kinds[argument] != c.kind) {
      formatDoesNotMatchArguments();
    }
    ++argument;
    i = c.end - 1;
  }
  if (argument != sizeof...(Args)) formatDoesNotMatchArguments();
}

}  // namespace log_format

// A format string whose conversions are checked against the argument types at compile time.
template <class... Args>
class LogFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval LogFormat(const S& text) : text_(text) { log_format::check<Args...>(text_); }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
using LogFormatFor = LogFormat<std::type_identity_t<Args>...>;

// A log handle with a subsystem and a category, like os_log_create.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  template <class... Args>
  void debug(LogFormatFor<Args...> format, const Args&... args) const {
    emit(LogLevel::debug, format.text(), args...);
  }
  template <class... Args>
  void info(LogFormatFor<Args...> format, const Args&... args) const {
    emit(LogLevel::info, format.text(), args...);
  }
  template <class... Args>
  void error(LogFormatFor<Args...> format, const Args&... args) const {
    emit(LogLevel::error, format.text(), args...);
  }

 private:
  template <class T>
  static LogValue toValue(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return value;
    } else if constexpr (std::is_integral_v<U>) {
      return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<double>(value);
    } else {
      return std::string(std::string_view(value));
    }
  }

  template <class... Args>
  void emit(LogLevel level, std::string_view format, const Args&... args) const {
    LogSink& sink = currentLogSink();
    if (!sink.isEnabled(level)) return;
    write(sink, level, format, std::vector<LogValue>{toValue(args)...});
  }

  void write(LogSink& sink, LogLevel level, std::string_view format,
             std::vector<LogValue> arguments) const;

  std::string subsystem_;
  std::string category_;
};

// Keeps every record, for tests and the scenario runner. Thread-safe.
class CapturingLogSink : public LogSink {
 public:
  bool isEnabled(LogLevel) const override { return true; }
  void write(const LogRecord& record) override EXCLUDES(mutex_);
  [[nodiscard]] std::vector<LogRecord> records() const EXCLUDES(mutex_);
  // Returns the records written since the last take and forgets them.
  [[nodiscard]] std::vector<LogRecord> take() EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<LogRecord> records_ GUARDED_BY(mutex_);
};

// One line per record on standard error: time, level, subsystem, category and message. The
// message's control characters are written as escapes (\n, \r, \t, \xHH; a backslash as \\), so
// that text from outside (a client's request quoted in a line) stays on its line and cannot
// forge another or send a terminal escape sequence.
class StderrLogSink : public LogSink {
 public:
  StderrLogSink(WallClock& clock, LogLevel minimumLevel = LogLevel::info)
      : clock_(clock), minimumLevel_(minimumLevel) {}
  bool isEnabled(LogLevel level) const override { return level >= minimumLevel_; }
  void write(const LogRecord& record) override;

 private:
  WallClock& clock_;
  LogLevel minimumLevel_;
  Mutex mutex_;  // keeps the lines of concurrent writers whole
};

}  // namespace platform
