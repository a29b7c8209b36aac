// What naming a new process of a known program costs through the kernel's exec records (the
// target: p99 under 50 us): the records of the exec and the file's path read from the capture's
// maps, the file found in this view, its chain checked, and the process remembered. A known
// program is one whose earlier process was named already (the desktop index built, the mount
// table read); each process named here is new, a real exec of /usr/bin/sleep seen by the
// capture. Needs root (BPF, a cgroup).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "process/ApplicationResolver.h"
#include "process/CgroupRoot.h"
#include "process/DesktopEntryIndex.h"
#include "process/ExecFacts.h"
#include "process/FlowSourceIdentity.h"
#include "process/KernelSocketCapture.h"
#include "process/MountTable.h"
#include "process/ProcessStat.h"
#include "support/CgroupClient.h"

namespace {

constexpr int kProcesses = 400;
constexpr const char* kProgram = "/usr/bin/sleep";

// Processes of the program, each in a process group of its own, gone with the object.
struct Sleepers {
  std::vector<pid_t> pids;
  explicit Sleepers(int count) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
    char* const environment[] = {nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, kProgram, nullptr, &attributes, argv, environment) == 0) {
        pids.push_back(pid);
      }
    }
    posix_spawnattr_destroy(&attributes);
  }
  ~Sleepers() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

// The owner the socket capture would deliver for the process once it runs the program: its
// record as of then.
std::optional<linuxhost::SocketOwner> ownerOnceExecuted(linuxhost::ExecRecords& records,
                                                        pid_t pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
    if (stat) {
      std::optional<linuxhost::ExecRecord> record = records.recordOf(pid, stat->startTime);
      if (record && record->image) {
        linuxhost::SocketOwner owner;
        owner.pid = pid;
        owner.euid = 0;
        owner.startTime = stat->startTime;
        owner.ppid = ::getpid();
        owner.executablePath = kProgram;
        owner.exec = record;
        return owner;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

void BM_NewProcessOfAKnownProgramNamedThroughTheCapture(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for BPF and a cgroup");
    return;
  }
  const std::optional<std::string> root = linuxhost::cgroupV2Root();
  const std::unique_ptr<forkgate_test::ChildCgroup> cgroup =
      root ? forkgate_test::ChildCgroup::create(*root, "bench") : nullptr;
  if (!cgroup) {
    state.SkipWithError("no cgroup v2 hierarchy");
    return;
  }
  platform::Expected<std::unique_ptr<linuxhost::KernelSocketCapture>> capture =
      linuxhost::KernelSocketCapture::attach(cgroup->path());
  linuxhost::ExecRecords* records = capture ? (*capture)->execRecords() : nullptr;
  if (!records) {
    state.SkipWithError("the kernel's exec records are not available here");
    return;
  }
  const Sleepers sleepers(kProcesses + 1);
  std::vector<linuxhost::SocketOwner> owners;
  for (const pid_t pid : sleepers.pids) {
    if (std::optional<linuxhost::SocketOwner> owner = ownerOnceExecuted(*records, pid)) {
      owners.push_back(std::move(*owner));
    }
  }
  if (owners.size() != sleepers.pids.size()) {
    state.SkipWithError("not every process was recorded");
    return;
  }
  linuxhost::LinuxBundleReader bundles;
  linuxhost::DesktopEntryIndex desktopEntries;
  linuxhost::ApplicationResolver resolver(bundles, desktopEntries);
  linuxhost::MountTable mounts;
  linuxhost::LinuxProcessInfo processes;
  linuxhost::FlowSourceIdentities identities(
      resolver, processes,
      [](pid_t pid, std::uint64_t startTime, const std::string&) {
        return linuxhost::readExecFacts("/proc", pid, startTime);
      },
      linuxhost::FlowSourceIdentities::Options{[records] { return records; }, &mounts});
  // The program becomes known.
  if (identities.identify(owners.back()).signingIdentifier != kProgram) {
    state.SkipWithError("the program is not trusted by its path here");
    return;
  }
  owners.pop_back();
  std::vector<double> microseconds;
  std::size_t next = 0;
  for (auto _ : state) {
    const linuxhost::SocketOwner& owner = owners[next++ % owners.size()];
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(identities.identify(owner));
    microseconds.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["p50_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

// Every iteration a process never named before.
BENCHMARK(BM_NewProcessOfAKnownProgramNamedThroughTheCapture)
    ->Iterations(kProcesses)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
