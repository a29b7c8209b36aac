/*
 * Loads BPF programs, attaches them to a cgroup and answers owner lookups from the maps they fill.
 * attach opens and loads the skeleton, links its five programs and hands both to a
 * LoadedSocketCapture. A lookup by flow or by cookie copies a recorded owner out of a map, and
 * completed then adds the executable's path from a further map or, failing that, from procRoot.
 * The lookups change no member, so the object holds no lock.
 */
#include "process/KernelSocketCapture.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform_core/PosixFiles.h"
#include "process/CaptureRecords.h"
#include "process/ProcessStat.h"
#include "process/SocketOwnersLog.h"
#include "socket_owners.skel.h"

namespace linuxhost {

namespace {

// libbpf's warnings (a refused program's verifier log among them) go to the debug log instead
// of standard error.
int forwardLibbpfMessage(libbpf_print_level level, const char* format, va_list arguments) {
  if (level == LIBBPF_DEBUG) return 0;
  std::array<char, 1024> text;
  // A message over 1023 characters is cut to fit the buffer, while length still counts the whole
  // of it.
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  if (length > 0) socketOwnersLog().debug("libbpf: %{public}s", std::string(text.data()));
  return length;
}

platform::Error captureError(const std::string& step, int error) {
  return platform::Error{kSocketOwnersErrorDomain, error, step + ": " + std::strerror(error)};
}

struct SkeletonFree {
  void operator()(socket_owners_bpf* skeleton) const { socket_owners_bpf::destroy(skeleton); }
};

fg_flow_key keyOf(std::uint8_t family, std::uint8_t protocol, const FlowAddress& local,
                  const FlowAddress& remote) {
  // Zeroed first because a map lookup compares the key's bytes, reserved included.
  fg_flow_key key{};
  key.family = family;
  key.protocol = protocol;
  key.local_port = local.port;
  key.remote_port = remote.port;
  // All 16 bytes are copied whatever the family, so the bytes an IPv4 address leaves unused take
  // part in the match.
  std::memcpy(key.local_address, local.bytes.data(), sizeof key.local_address);
  std::memcpy(key.remote_address, remote.bytes.data(), sizeof key.remote_address);
  return key;
}

FlowAddress withoutAddress(const FlowAddress& address) {
  FlowAddress bare;
  bare.family = address.family;
  bare.port = address.port;
  return bare;
}

// The keys a flow may have been recorded under, most exact first.
std::vector<fg_flow_key> candidateKeys(const FlowTuple& flow) {
  const auto family = static_cast<std::uint8_t>(flow.local.family);
  std::vector<fg_flow_key> keys{keyOf(family, flow.protocol, flow.local, flow.remote)};
  if (flow.protocol == IPPROTO_UDP) {
    keys.push_back(keyOf(family, flow.protocol, withoutAddress(flow.local), flow.remote));
  }
  return keys;
}

class LoadedSocketCapture : public KernelSocketCapture {
 public:
  LoadedSocketCapture(std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton,
                      std::vector<bpf_link*> links, std::string procRoot)
      : skeleton_(std::move(skeleton)), links_(std::move(links)), procRoot_(std::move(procRoot)) {}

  ~LoadedSocketCapture() override {
    // Runs before the members go, so the programs are detached while the skeleton with their maps
    // still exists.
    for (bpf_link* link : links_) bpf_link__destroy(link);
  }

  std::optional<SocketOwner> ownerOfFlow(const FlowTuple& flow) const override {
    const int map = bpf_map__fd(skeleton_->maps.owners_by_flow);
    // The first hit wins, so an exact UDP record is preferred to one without a local address.
    for (const fg_flow_key& key : candidateKeys(flow)) {
      fg_owner owner{};
      if (bpf_map_lookup_elem(map, &key, &owner) == 0) return completed(owner);
    }
    return std::nullopt;
  }

  std::optional<SocketOwner> ownerOfSocket(std::uint64_t cookie) const override {
    fg_owner owner{};
    const __u64 key = cookie;
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.owners_by_cookie), &key, &owner) != 0) {
      return std::nullopt;
    }
    return completed(owner);
  }

 private:
  SocketOwner completed(const fg_owner& recorded) const {
    SocketOwner owner;
    owner.pid = static_cast<pid_t>(recorded.tgid);
    owner.euid = recorded.euid;
    owner.ppid = static_cast<pid_t>(recorded.ppid);
    owner.startTime = recorded.start_time;
    owner.executablePath = executablePathOf(recorded);
    return owner;
  }

  std::string executablePathOf(const fg_owner& recorded) const {
    // The inode is part of the key so that an exec, which keeps the pid and start time, does not
    // lead to the newer program's walked path.
    const fg_process_key key{recorded.tgid, 0, recorded.start_time, recorded.exe_inode};
    fg_executable walked{};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.executables), &key, &walked) == 0 &&
        walked.complete && walked.depth > 0 && walked.depth <= FG_CAPTURE_PATH_DEPTH) {
      std::string path;
      // Names are stored leaf first, so they are joined backwards: depth 3 with "curl", "bin",
      // "usr" gives "/usr/bin/curl".
      for (std::uint32_t component = walked.depth; component-- > 0;) {
        path += '/';
        // strnlen keeps the read within the slot even when a name fills it and leaves no
        // terminator.
        path += std::string(walked.names[component],
                            strnlen(walked.names[component], FG_CAPTURE_NAME_BYTES));
      }
      return path;
    }
    // Not walked in full: only the same process, still alive, can tell.
    const pid_t pid = static_cast<pid_t>(recorded.tgid);
    const std::optional<ProcessStat> live = readProcessStat(procRoot_, pid);
    // A different start time means the pid now belongs to another process; the owner is then still
    // returned, with an empty path.
    if (!live || live->startTime != recorded.start_time) return {};
    return readExecutablePath(procRoot_, pid).value_or(std::string());
  }

  const std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton_;
  const std::vector<bpf_link*> links_;
  const std::string procRoot_;
};

}  // namespace

bool KernelSocketCapture::isBuiltIn() { return true; }

platform::Expected<std::unique_ptr<KernelSocketCapture>> KernelSocketCapture::attach(
    const std::string& cgroupDirectory, std::string procRoot) {
  libbpf_set_print(forwardLibbpfMessage);
  std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton(socket_owners_bpf::open());
  if (!skeleton) return captureError("opening the BPF object", errno);
  // load returns a negative errno value, unlike open above, whose error is taken from errno.
  if (const int error = socket_owners_bpf::load(skeleton.get())) {
    return captureError("loading the BPF programs", -error);
  }
  const platform::posix::Descriptor cgroup(
      ::open(cgroupDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup.isOpen()) return captureError("opening the cgroup " + cgroupDirectory, errno);
  std::vector<bpf_link*> links;
  for (bpf_program* program :
       {skeleton->progs.record_tcp_connect, skeleton->progs.record_udp_connect4,
        skeleton->progs.record_udp_connect6, skeleton->progs.record_udp_send4,
        skeleton->progs.record_udp_send6}) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroup.get());
    if (!link) {
      // Saved first, since destroying the links below may overwrite errno.
      const int error = errno;
      // The vector holds plain pointers, so the links made so far are destroyed by hand, while the
      // skeleton is freed by its owner on return. A capture thus has all five programs attached or
      // does not exist.
      for (bpf_link* attached : links) bpf_link__destroy(attached);
      return captureError(std::string("attaching ") + bpf_program__name(program), error);
    }
    links.push_back(link);
  }
  return std::unique_ptr<KernelSocketCapture>(
      new LoadedSocketCapture(std::move(skeleton), std::move(links), std::move(procRoot)));
}

}  // namespace linuxhost
