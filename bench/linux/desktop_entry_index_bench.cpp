// What building the index of a machine's desktop entries costs, for a machine with 500 of them
// (the target: under 50 ms), in a root-only folder of the benchmark's own under /run, and what a
// lookup costs once it is built (one empty read of the inotify descriptor and a map lookup).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "process/DesktopEntryIndex.h"
#include "support/TemporaryDirectory.h"

namespace {

constexpr int kEntries = 500;

struct PlantedEntries {
  forkgate_test::TemporaryDirectory directory{"/run"};
  std::string folder = directory / "applications";
  bool planted = plant();

  bool plant() {
    if (::geteuid() != 0 || directory.path().empty()) return false;
    for (int entry = 0; entry < kEntries; ++entry) {
      const std::string name = "org.example.App" + std::to_string(entry);
      if (!forkgate_test::writeBytes(folder + "/" + name + ".desktop",
                                     "[Desktop Entry]\nType=Application\nName=App " +
                                         std::to_string(entry) + "\nExec=/usr/bin/true %u\n")) {
        return false;
      }
    }
    return true;
  }
};

void BM_DesktopIndexBuiltFor500Entries(benchmark::State& state) {
  const PlantedEntries entries;
  if (!entries.planted) {
    state.SkipWithError("needs root and /run");
    return;
  }
  for (auto _ : state) {
    linuxhost::DesktopEntryIndex index(
        linuxhost::DesktopEntryIndex::Options{.folders = {entries.folder}});
    if (index.entryWithId("org.example.App1") == std::nullopt) {
      state.SkipWithError("the planted entries were not indexed");
      return;
    }
  }
}

void BM_DesktopIndexLookup(benchmark::State& state) {
  const PlantedEntries entries;
  if (!entries.planted) {
    state.SkipWithError("needs root and /run");
    return;
  }
  linuxhost::DesktopEntryIndex index(
      linuxhost::DesktopEntryIndex::Options{.folders = {entries.folder}});
  for (auto _ : state) benchmark::DoNotOptimize(index.entryWithId("org.example.App250"));
}

constexpr int kRepetitions = 5;

BENCHMARK(BM_DesktopIndexBuiltFor500Entries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DesktopIndexLookup)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
