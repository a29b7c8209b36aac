// A %ld conversion takes an integer, not a string.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.info("count=%ld", std::string("many")); }
