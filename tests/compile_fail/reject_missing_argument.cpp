// Every conversion needs an argument.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.error("value=%d %d", 1); }
