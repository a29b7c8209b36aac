/*
 * Loads the BPF programs, attaches them to a cgroup and to the kernel's fork, exec and exit hooks,
 * and turns what they write into maps into the host's own types. KernelSocketCapture::attach does
 * this in a fixed order: load, cgroup links, exec links, then a LoadedSocketCapture that owns the
 * skeleton and the links. Each lookup afterwards reads the maps directly and keeps no copy. The
 * cgroup programs are required and the exec hooks optional: where those are refused, execRecords()
 * gives null and only socket owners are served.
 */
#include "process/KernelSocketCapture.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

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
  // libbpf's debug output is dropped before any formatting is done.
  if (level == LIBBPF_DEBUG) return 0;
  std::array<char, 1024> text;
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  // The length may exceed the buffer, in which case the text is cut but still terminated; a
  // negative length is a formatting error and logs nothing.
  if (length > 0) socketOwnersLog().debug("libbpf: %{public}s", std::string(text.data()));
  return length;
}

// Takes a positive errno value, so results that libbpf returns as negative numbers are negated by
// the caller first.
platform::Error captureError(const std::string& step, int error) {
  return platform::Error{kSocketOwnersErrorDomain, error, step + ": " + std::strerror(error)};
}

struct SkeletonFree {
  void operator()(socket_owners_bpf* skeleton) const { socket_owners_bpf::destroy(skeleton); }
};

// The kernel finds an entry by the key's raw bytes, so the key starts zeroed and the ports are
// copied as they stand, with no byte-order conversion. Each address copy takes the size of the
// key's field.
fg_flow_key keyOf(std::uint8_t family, std::uint8_t protocol, const FlowAddress& local,
                  const FlowAddress& remote) {
  fg_flow_key key{};
  key.family = family;
  key.protocol = protocol;
  key.local_port = local.port;
  key.remote_port = remote.port;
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

// The kernel's dev_t (major << 20 | minor) as user space encodes it.
dev_t deviceOf(std::uint64_t kernelDevice) {
  // Example: 8388609 is 8 << 20 | 1, so major 8 and minor 1, which makedev turns into 2049, the
  // form that stat reports. pathInFilesystem does the reverse.
  constexpr unsigned kMinorBits = 20;
  return makedev(static_cast<unsigned>(kernelDevice >> kMinorBits),
                 static_cast<unsigned>(kernelDevice & ((1u << kMinorBits) - 1)));
}

FileIdentity fileOf(const fg_file_id& file) {
  return FileIdentity{deviceOf(file.dev), static_cast<ino_t>(file.ino)};
}

// Image and starter are filled independently, each only when its flag is set. A record without an
// image is a process the hooks know but saw no exec of, which is different from having no record
// at all.
ExecRecord recordOf(const fg_process& process) {
  ExecRecord record;
  record.startNs = process.start_ns;
  if (process.flags & FG_PROCESS_IMAGE_KNOWN) {
    const fg_image& image = process.image;
    ExecImage known;
    known.execNs = image.exec_ns;
    known.file = fileOf(image.file);
    known.ranAnotherFile = (image.flags & FG_EXEC_RAN_ANOTHER_FILE) != 0;
    // Inode 0 stands for no script, so the field stays unset instead of naming a file that does
    // not exist.
    if (image.script.ino != 0) known.script = fileOf(image.script);
    known.ldPreload = (image.flags & FG_EXEC_LD_PRELOAD) != 0;
    known.ldAudit = (image.flags & FG_EXEC_LD_AUDIT) != 0;
    known.ldLibraryPath = (image.flags & FG_EXEC_LD_LIBRARY_PATH) != 0;
    known.environmentUnread = (image.flags & FG_EXEC_ENVIRONMENT_UNREAD) != 0;
    known.userNamespace = (image.flags & FG_EXEC_USER_NAMESPACE) != 0;
    record.image = known;
  }
  // The starter's exec time may be 0; FlowSourceIdentities::starterRun takes that as an image
  // older than the records.
  if (process.flags & FG_PROCESS_STARTER_KNOWN) {
    record.starter = ExecStarter{static_cast<pid_t>(process.starter_tgid), process.starter_start_ns,
                                 process.starter_exec_ns};
  }
  return record;
}

std::uint64_t bootNanosecondsNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // Counts from boot, time suspended included, like the start times in /proc, so the two can be
  // compared once converted to ticks.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// The keys a flow may have been recorded under, most exact first.
std::vector<fg_flow_key> candidateKeys(const FlowTuple& flow) {
  const auto family = static_cast<std::uint8_t>(flow.local.family);
  std::vector<fg_flow_key> keys{keyOf(family, flow.protocol, flow.local, flow.remote)};
  // A UDP socket may have been recorded while it had no specific local address, so the second key
  // keeps the local family and port but leaves the address at its default. A TCP flow has the
  // exact key only.
  if (flow.protocol == IPPROTO_UDP) {
    keys.push_back(keyOf(family, flow.protocol, withoutAddress(flow.local), flow.remote));
  }
  return keys;
}

// One object serves both interfaces, so the pointer execRecords() hands out is valid only as long
// as the capture itself.
class LoadedSocketCapture : public KernelSocketCapture, public ExecRecords {
 public:
  // Must be constructed after the hooks are attached: the recording time is taken here, and
  // FlowSourceIdentities refuses a process that started later and has no record. An earlier time
  // would also refuse processes started while the hooks were still being attached.
  LoadedSocketCapture(std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton,
                      std::vector<bpf_link*> links, std::string procRoot, bool recordsExecs)
      : skeleton_(std::move(skeleton)),
        links_(std::move(links)),
        procRoot_(std::move(procRoot)),
        recordsExecs_(recordsExecs),
        recordingSinceNs_(bootNanosecondsNow()) {}

  ~LoadedSocketCapture() override {
    // Runs before the members are destroyed, so the programs are detached while the skeleton they
    // came from still exists.
    for (bpf_link* link : links_) bpf_link__destroy(link);
  }

  std::optional<SocketOwner> ownerOfFlow(const FlowTuple& flow) const override {
    const int map = bpf_map__fd(skeleton_->maps.owners_by_flow);
    // The first key found wins, so an entry for the exact address goes before one recorded without
    // it.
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

  ExecRecords* execRecords() override { return recordsExecs_ ? this : nullptr; }

  std::optional<ExecRecord> recordOf(pid_t pid, std::uint64_t startTime) override {
    const __u32 key = static_cast<__u32>(pid);
    fg_process process{};
    // The map is keyed by pid alone, and a pid can be reused, so the start time must agree too. It
    // is compared in ticks, the coarser unit; a caller that holds nanoseconds can compare startNs
    // as well, as starterRun does.
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.processes), &key, &process) != 0 ||
        ticksOf(process.start_ns) != startTime) {
      return std::nullopt;
    }
    // The qualified name is needed because the member recordOf hides the free function.
    return linuxhost::recordOf(process);
  }

  std::optional<std::string> pathInFilesystem(const FileIdentity& file) override {
    fg_file_id key{};
    key.dev = (static_cast<std::uint64_t>(major(file.device)) << 20) | minor(file.device);
    key.ino = file.inode;
    fg_file_path walked{};
    // A walk that did not reach the root would give a misleading path, and the depth is checked
    // before it is used as an index.
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.file_paths), &key, &walked) != 0 ||
        !walked.complete || walked.depth > FG_CAPTURE_FILE_PATH_DEPTH) {
      return std::nullopt;
    }
    std::string path;
    // Names are stored from the file upwards, so they are read backwards: "tool", "bin", "usr"
    // with depth 3 gives "/usr/bin/tool". The test comes before the decrement, so the unsigned
    // index enters the body as 2, 1, 0.
    for (std::uint32_t component = walked.depth; component-- > 0;) {
      path += '/';
      // A name that fills its slot has no terminator, hence the bounded length.
      path += std::string(walked.names[component],
                          strnlen(walked.names[component], FG_CAPTURE_FILE_NAME_BYTES));
    }
    // Depth 0 is the root of the filesystem itself.
    return path.empty() ? "/" : path;
  }

  std::optional<std::string> askedPath(pid_t pid, std::uint64_t execNs) override {
    // The exec's time is part of the key, so a path asked for in one exec is not returned for
    // another exec of the same pid.
    fg_exec_key key{};
    key.tgid = static_cast<__u32>(pid);
    key.exec_ns = execNs;
    fg_asked_path asked{};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.asked_paths), &key, &asked) != 0) {
      return std::nullopt;
    }
    const std::size_t length = strnlen(asked.path, sizeof asked.path);
    // No terminator within the buffer means the path did not fit, and a shortened path could name
    // another file.
    if (length == sizeof asked.path) return std::nullopt;  // cut
    return std::string(asked.path, length);
  }

  std::uint64_t recordingSinceNs() const override { return recordingSinceNs_; }

 private:
  SocketOwner completed(const fg_owner& recorded) const {
    SocketOwner owner;
    owner.pid = static_cast<pid_t>(recorded.tgid);
    owner.euid = recorded.euid;
    owner.ppid = static_cast<pid_t>(recorded.ppid);
    owner.startTime = recorded.start_time;
    owner.executablePath = executablePathOf(recorded);
    // The record stored with the flow describes the process as it was then. When it is left out,
    // FlowSourceIdentities::identify looks the process up by pid and start time instead.
    if (recordsExecs_ && (recorded.owner_flags & FG_OWNER_PROCESS_KNOWN)) {
      owner.exec = linuxhost::recordOf(recorded.process);
    }
    owner.traced = (recorded.owner_flags & FG_OWNER_TRACED) != 0;
    return owner;
  }

  std::string executablePathOf(const fg_owner& recorded) const {
    // Start time and inode in the key keep apart processes that shared a pid and images that one
    // process ran in turn.
    const fg_process_key key{recorded.tgid, 0, recorded.start_time, recorded.exe_inode};
    fg_executable walked{};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.executables), &key, &walked) == 0 &&
        walked.complete && walked.depth > 0 && walked.depth <= FG_CAPTURE_PATH_DEPTH) {
      std::string path;
      for (std::uint32_t component = walked.depth; component-- > 0;) {
        path += '/';
        path += std::string(walked.names[component],
                            strnlen(walked.names[component], FG_CAPTURE_NAME_BYTES));
      }
      return path;
    }
    // Not walked in full: only the same process, still alive, can tell.
    const pid_t pid = static_cast<pid_t>(recorded.tgid);
    const std::optional<ProcessStat> live = readProcessStat(procRoot_, pid);
    // Another start time means the pid now belongs to another process, whose path must not be
    // used; the result is then empty.
    if (!live || live->startTime != recorded.start_time) return {};
    return readExecutablePath(procRoot_, pid).value_or(std::string());
  }

  const std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton_;
  const std::vector<bpf_link*> links_;
  const std::string procRoot_;
  const bool recordsExecs_;
  const std::uint64_t recordingSinceNs_;
};

// Opened and loaded, with the hook on the exec's security check where the kernel accepts it
// (fentry needs the kernel's trampolines, which some kernels refuse even to root), else without.
platform::Expected<std::unique_ptr<socket_owners_bpf, SkeletonFree>> loadSkeleton(
    std::uint32_t viewPidNamespace, bool& seesExecRequests) {
  // The first pass includes the exec request hook; if that load fails, the second opens a fresh
  // object without it. Only a failure of the second load is returned as an error.
  for (const bool withRequests : {true, false}) {
    std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton(socket_owners_bpf::open());
    if (!skeleton) return captureError("opening the BPF object", errno);
    // Read-only data can be set only between open and load, and so can the choice of which
    // programs to load.
    skeleton->rodata->exec_requests_seen = withRequests ? 1 : 0;
    skeleton->rodata->view_pid_namespace = viewPidNamespace;
    bpf_program__set_autoload(skeleton->progs.record_exec_request, withRequests);
    const int error = socket_owners_bpf::load(skeleton.get());
    if (error == 0) {
      seesExecRequests = withRequests;
      return skeleton;
    }
    if (!withRequests) return captureError("loading the BPF programs", -error);
    socketOwnersLog().debug(
        "The exec's security check refuses a BPF hook (%{public}s): "
        "\"#!\" scripts are known by the path asked for",
        std::string(std::strerror(-error)));
  }
  return captureError("loading the BPF programs", EINVAL);
}

}  // namespace

bool KernelSocketCapture::isBuiltIn() { return true; }

platform::Expected<std::unique_ptr<KernelSocketCapture>> KernelSocketCapture::attach(
    const std::string& cgroupDirectory, std::string procRoot) {
  libbpf_set_print(forwardLibbpfMessage);
  // The pids the records hold are those of the namespace whose /proc this process reads.
  const std::string namespacePath = procRoot + "/self/ns/pid";
  // stat follows the link to the namespace itself, whose inode number identifies it to the BPF
  // programs.
  struct stat pidNamespace {};
  if (::stat(namespacePath.c_str(), &pidNamespace) != 0) {
    return captureError("reading " + namespacePath, errno);
  }
  bool seesExecRequests = false;
  platform::Expected<std::unique_ptr<socket_owners_bpf, SkeletonFree>> loaded =
      loadSkeleton(static_cast<std::uint32_t>(pidNamespace.st_ino), seesExecRequests);
  if (!loaded) return loaded.error();
  std::unique_ptr<socket_owners_bpf, SkeletonFree> skeleton = std::move(*loaded);
  // Needed only while attaching; the links stay in force after this descriptor closes.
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
      // Saved before the cleanup, whose own calls may overwrite errno. The links are raw pointers
      // with no owner yet, so those already made must be destroyed here.
      const int error = errno;
      for (bpf_link* attached : links) bpf_link__destroy(attached);
      return captureError(std::string("attaching ") + bpf_program__name(program), error);
    }
    links.push_back(link);
  }
  // The exec records, fork and exit first so that no process the exec hook records is missed.
  bool recordsExecs = true;
  std::vector<bpf_program*> execPrograms = {
      skeleton->progs.record_fork, skeleton->progs.forget_process, skeleton->progs.record_exec};
  if (seesExecRequests) execPrograms.push_back(skeleton->progs.record_exec_request);
  for (bpf_program* program : execPrograms) {
    bpf_link* link = bpf_program__attach(program);
    if (!link) {
      socketOwnersLog().info(
          "Processes' execs are not recorded in the kernel (%{public}s refused: %{public}s): "
          "what a process runs is read from /proc",
          std::string(bpf_program__name(program)), std::string(std::strerror(errno)));
      // Not an error for the caller: socket owners are still recorded. Links made earlier in this
      // loop stay in the list and are destroyed with the capture.
      recordsExecs = false;
      break;
    }
    links.push_back(link);
  }
  return std::unique_ptr<KernelSocketCapture>(new LoadedSocketCapture(
      std::move(skeleton), std::move(links), std::move(procRoot), recordsExecs));
}

}  // namespace linuxhost
