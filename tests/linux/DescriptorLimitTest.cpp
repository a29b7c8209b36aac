#include "host/DescriptorLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// The soft limit a service starts with is raised to the hard one the unit grants.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const platform::Expected<linuxhost::DescriptorLimit> raised = linuxhost::raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  (void)::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised.hasValue()) << raised.error().localizedDescription;
  EXPECT_EQ(raised->before, lowered.rlim_cur);
  EXPECT_EQ(raised->now, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
}

}  // namespace
