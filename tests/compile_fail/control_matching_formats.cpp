// Formats whose conversions fit their arguments compile, so the rejections above are the format
// check's doing and not a broken snippet setup.
#include <cstdint>
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) {
  const std::string text = "x";
  logger.info("count=%ld", 5L);
  logger.info("name=%s public=%{public}s literal=%{public}s", text, text, "literal");
  logger.debug("on=%{bool}d", true);
  logger.error("n=%d big=%{public}ld ratio=%.0f 100%%", 1, std::int64_t{2}, 0.5);
  logger.info("no arguments");
}
