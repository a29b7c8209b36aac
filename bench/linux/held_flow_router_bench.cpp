// What the judging of one new flow costs on the real back end: HeldFlowRouter::onNewFlow with
// both real providers, the real LinuxProcessInfo over /proc and real bundles on disk, for flows of
// real processes of three bundles whose rules say vpn, direct and block. Only the kernel's side is
// stood in for: the held flows are handed over as the queue would, and each flow's socket owner is
// the process as the capture would name it. The figure is the CPU time of the judging thread per
// flow (the "CPU" column; "process_cpu_us" adds what other threads spent meanwhile, a direct
// flow's connect say), for processes the extension already knows, the steady state of a running
// application.
//
// Needs root (the bundles are believed only when root's). It runs in a network namespace of its
// own, whose "physical" interface is one end of a veth pair, so that direct flows find a physical
// interface and connect nowhere but there; the socket-owner capture watches a cgroup of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProviderClasses.h"
#include "forkgate_linux/LinuxExtensionHost.h"
#include "forkgate_linux/LinuxSystem.h"
#include "process/CgroupRoot.h"
#include "process/ProcessStat.h"
#include "support/CgroupClient.h"
#include "support/ChildProcess.h"
#include "support/FakeInterception.h"
#include "support/InfoPlists.h"
#include "support/NetworkNamespace.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::shell;
using linuxhost::NewFlowVerdict;

constexpr uid_t kUser = 65534;  // nobody
// No application's connection ever reaches a taken-over flow here, and a user's flows waiting
// for theirs are bounded (PendingTakeoversLimits, 256): the direct case judges fewer flows, in
// one run.
constexpr std::int64_t kDirectFlows = 240;

struct Application {
  const char* name;
  const char* identifier;
  const char* rule;
  NewFlowVerdict verdict;  // what its flows get once the providers run
  std::string remote;      // where its flows go
};

const Application kApplications[] = {
    {"Vpn", "io.example.Vpn", "vpn", NewFlowVerdict::watch, "10.0.0.99"},
    // Refused at once by the namespace's own address: the session's connect ends quickly.
    {"Direct", "io.example.Direct", "direct", NewFlowVerdict::takeOver, "10.0.0.99"},
    {"Blocked", "io.example.Blocked", "block", NewFlowVerdict::reject, "10.0.0.99"},
};

// A bundle whose program is a copy of sleep(1), root's, in the bench's folder.
bool plantBundle(const std::string& folder, const Application& application) {
  const std::string bundle = folder + "/" + application.name + ".app";
  const std::string program = bundle + "/Contents/MacOS/" + application.name;
  std::error_code error;
  std::filesystem::create_directories(bundle + "/Contents/MacOS", error);
  return forkgate_test::writeBytes(bundle + "/Contents/Info.plist",
                                   forkgate_test::identifierPlist(forkgate_test::PlistFormat::xml,
                                                                  application.identifier)) &&
         std::filesystem::copy_file("/bin/sleep", program, error) &&
         ::chmod(program.c_str(), 0755) == 0;
}

std::string rulesFile() {
  std::string rules, blocked;
  for (const Application& application : kApplications) {
    rules += std::string(rules.empty() ? "" : ", ") + "\"" + application.identifier + "\": \"" +
             application.rule + "\"";
    if (std::string(application.rule) == "block") {
      blocked += std::string(blocked.empty() ? "" : ", ") + "\"" + application.identifier + "\"";
    }
  }
  return "{\"rules\": {" + rules + "}, \"blockedApps\": [" + blocked +
         "], \"vpnConnected\": true}\n";
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The extension on the real back end, with held flows handed to it by the bench.
class RealHandler {
 public:
  bool start() {
    if (::chmod(directory_.path().c_str(), 0755) != 0) return false;
    for (const Application& application : kApplications) {
      if (!plantBundle(directory_.path(), application)) return false;
    }
    // A bundle counts as installed once it has not changed for a moment.
    std::this_thread::sleep_for(
        std::chrono::seconds(linuxhost::LinuxBundleReader::kUnsettledSeconds + 1));
    if (!forkgate_test::writeBytes(directory_ / "containers/shared/io.veltrow.Forkgate.rules.json",
                                   rulesFile())) {
      return false;
    }
    for (const Application& application : kApplications) {
      const std::string program =
          directory_ / (std::string(application.name) + ".app/Contents/MacOS/" + application.name);
      processes_.push_back(
          forkgate_test::ChildProcess::executing(program, {application.name, "100000"}));
      if (!processes_.back().started()) return false;
      const pid_t pid = processes_.back().pid();
      const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
      if (!stat) return false;
      owners_.push_back(linuxhost::SocketOwner{pid, kUser, stat->startTime, program, ::getpid()});
    }
    const std::optional<std::string> cgroupRoot = linuxhost::cgroupV2Root();
    if (cgroupRoot) cgroup_ = forkgate_test::ChildCgroup::create(*cgroupRoot, "bench");
    if (!cgroup_) return false;
    linuxhost::LinuxSystemOptions options;
    options.registrationPath = directory_ / "registration.json";
    options.groupContainersBase = directory_ / "containers";
    options.systemBusAddress = "unix:path=" + (directory_ / "no-bus");
    options.providerChannelPath = directory_ / "run/provider.sock";
    options.instanceLockPath = directory_ / "run/extension.lock";
    options.socketOwnerCgroup = cgroup_->path();
    system_ = std::make_unique<linuxhost::LinuxSystem>(options);
    installed_.emplace(*system_);
    rules_.refuseWith(std::nullopt);
    linuxhost::LinuxExtensionHostOptions hostOptions;
    hostOptions.channelPath = options.providerChannelPath;
    hostOptions.lockPath = options.instanceLockPath;
    host_ = std::make_unique<linuxhost::LinuxExtensionHost>(
        system_->dispatcher(), registration_, system_->eventLoop(),
        linuxhost::InterceptionParts{rules_, queue_, sourceOwners_, system_->flowSourceMetaData()},
        hostOptions);
    mainLoop_ = std::thread([this] { system_->dispatcher().runMainLoop(); });
    host_->startSystemExtensionMode(forkgate::providerClasses());
    // Running once each application's flows get their route's verdict.
    for (std::size_t index = 0; index < owners_.size(); ++index) {
      if (!forkgate_test::waitUntil([&] { return judge(index) == kApplications[index].verdict; })) {
        const std::optional<NewFlowVerdict> got = judge(index);
        std::fprintf(stderr, "%s flows never got their verdict (%d)\n", kApplications[index].name,
                     got ? static_cast<int>(*got) : -1);
        return false;
      }
    }
    return true;
  }

  void stop() {
    if (host_) {
      forkgate_test::EventCount stopped;
      host_->stop([&] { stopped.add(); });
      (void)stopped.waitFor(1);
    }
    if (system_) system_->dispatcher().stopMainLoop();
    if (mainLoop_.joinable()) mainLoop_.join();
    host_.reset();
    installed_.reset();
    system_.reset();
    processes_.clear();
  }

  // One new flow of the application, from one of 4096 ports in turn.
  std::optional<NewFlowVerdict> judge(std::size_t application) {
    nextPort_ = nextPort_ >= 24095 ? 20000 : nextPort_ + 1;
    const linuxhost::FlowTuple tuple{
        IPPROTO_TCP, forkgate_test::ipv4Address("10.0.0.2", nextPort_),
        forkgate_test::ipv4Address(kApplications[application].remote, 443)};
    sourceOwners_.own(tuple, owners_[application]);
    return queue_.hold(tuple);
  }

 private:
  forkgate_test::TemporaryDirectory directory_;
  std::vector<forkgate_test::ChildProcess> processes_;
  std::vector<linuxhost::SocketOwner> owners_;
  std::unique_ptr<forkgate_test::ChildCgroup> cgroup_;
  std::unique_ptr<linuxhost::LinuxSystem> system_;
  std::optional<platform::ScopedSystem> installed_;
  linuxhost::RegistrationSource registration_{directory_ / "registration.json"};
  forkgate_test::FakeInterceptionRules rules_;
  forkgate_test::FakeFlowQueue queue_;
  forkgate_test::FakeSocketOwners sourceOwners_;
  std::unique_ptr<linuxhost::LinuxExtensionHost> host_;
  std::thread mainLoop_;
  std::uint16_t nextPort_ = 20000;
};

RealHandler* handler = nullptr;

void BM_OnNewFlow(benchmark::State& state) {
  const auto application = static_cast<std::size_t>(state.range(0));
  const NewFlowVerdict expected = kApplications[application].verdict;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    if (handler->judge(application) != expected) {
      state.SkipWithError("a flow got another verdict");
      break;
    }
  }
  state.SetLabel(kApplications[application].rule);
  state.counters["process_cpu_us"] = benchmark::Counter((processCpuSeconds() - cpuBefore) * 1e6 /
                                                        static_cast<double>(state.iterations()));
}

// The bench's own network: a veth link as the physical interface, its address the flows'
// source.
bool ownNetwork() {
  return ::unshare(CLONE_NEWNET) == 0 && shell("ip link set lo up") &&
         shell("ip link add fgphys0 type veth peer name fgphys1") &&
         shell("ip addr add 10.0.0.2/24 dev fgphys0") && shell("ip link set fgphys1 up") &&
         shell("ip link set fgphys0 up") && shell("ip route add default via 10.0.0.1 dev fgphys0");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "held_flow_router_bench needs root: the bundles are believed when root's\n");
    return 0;
  }
  // Before any thread: the namespace is the process's.
  if (!ownNetwork()) {
    std::fprintf(stderr, "no network namespace of the bench's own (unshare, ip, veth links)\n");
    return 1;
  }
  RealHandler real;
  handler = &real;
  if (!real.start()) {
    std::fprintf(stderr, "the extension did not start over the bench's bundles\n");
    real.stop();
    return 1;
  }
  for (std::size_t index = 0; index < std::size(kApplications); ++index) {
    const bool direct = kApplications[index].verdict == NewFlowVerdict::takeOver;
    benchmark::RegisterBenchmark("BM_OnNewFlow", BM_OnNewFlow)
        ->Arg(static_cast<std::int64_t>(index))
        ->Iterations(direct ? kDirectFlows : 2000)
        ->Repetitions(direct ? 1 : 5)
        ->ReportAggregatesOnly(!direct)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  real.stop();
  benchmark::Shutdown();
  return 0;
}
