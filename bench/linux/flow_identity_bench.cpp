// What the interception pays per new flow to name its source and the address its activity-log
// record carries, before and after keeping answers: a dump of the kernel's interface list
// against the kept list (one empty read of the change subscription), and a bundle's Info.plist
// read and parsed against the kept answer (three stats and an lstat). Compare the medians of each
// pair; their ratio is what a flow saves. The bundle cases need root, as the reader believes only
// root's bundles.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxInterfaceAddresses.h"
#include "support/InfoPlists.h"
#include "support/TemporaryDirectory.h"

namespace {

void BM_InterfaceListDumped(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      state.SkipWithError("getifaddrs failed");
      return;
    }
    ::freeifaddrs(list);
  }
}

void BM_InterfaceListKept(benchmark::State& state) {
  linuxhost::LinuxInterfaceAddresses interfaces;
  if (!interfaces.getifaddrs()) {
    state.SkipWithError("getifaddrs failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(interfaces.getifaddrs());
}

// A root-owned application bundle in a directory of the benchmark's own.
struct PlantedBundle {
  forkgate_test::TemporaryDirectory directory;
  std::string path = directory / "Mail.app";
  bool planted = ::geteuid() == 0 &&
                 forkgate_test::writeBytes(path + "/Contents/Info.plist",
                                           forkgate_test::identifierPlist(
                                               forkgate_test::PlistFormat::xml, "io.example.Mail"));
};

timespec anHourAhead() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 3600;
  return now;
}

void BM_BundleRead(benchmark::State& state) {
  const PlantedBundle bundle;
  if (!bundle.planted) {
    state.SkipWithError("needs root to plant a bundle");
    return;
  }
  for (auto _ : state) {
    // A reader of its own each time: nothing is kept from the last open.
    linuxhost::LinuxBundleReader bundles;
    benchmark::DoNotOptimize(bundles.openBundle(bundle.path));
  }
}

void BM_BundleKept(benchmark::State& state) {
  const PlantedBundle bundle;
  if (!bundle.planted) {
    state.SkipWithError("needs root to plant a bundle");
    return;
  }
  // The clock runs ahead so that the bundle just planted counts as settled.
  linuxhost::LinuxBundleReader bundles(anHourAhead);
  (void)bundles.openBundle(bundle.path);
  for (auto _ : state) benchmark::DoNotOptimize(bundles.openBundle(bundle.path));
}

constexpr int kRepetitions = 5;

BENCHMARK(BM_InterfaceListDumped)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_InterfaceListKept)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BundleRead)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BundleKept)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
