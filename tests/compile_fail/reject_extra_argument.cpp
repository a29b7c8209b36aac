// Every argument needs a conversion.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.info("value=%d", 1, 2); }
