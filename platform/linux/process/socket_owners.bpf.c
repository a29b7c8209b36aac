// Records who opened a socket at the moment the socket takes its first step out: a TCP connect
// (the SYN is about to leave, so the whole 4-tuple is known) or a UDP connect or send. All of
// these run in the calling process's own context, so the current task is the owner. The owner
// outlives the socket and the process in bounded maps that user space reads by flow.
//
// Beside it, what every process runs as the kernel executed it: at each exec the file the
// kernel runs and, for a "#!" script, the script it was asked for (by device and inode), what
// the environment held for the dynamic loader, and whether the exec ran in a user namespace
// other than the initial one; at each fork who started the child, and with which program. A
// socket's owner carries a copy of its process's record, and whether it was being traced.
#include "kernel_types.bpf.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "CaptureRecords.h"

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FG_CAPTURE_MAX_FLOWS);
  __type(key, struct fg_flow_key);
  __type(value, struct fg_owner);
} owners_by_flow SEC(".maps");

// For UDP sockets connected before they were bound: the port is not chosen yet when the connect
// hook runs, so only the socket's cookie names them.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FG_CAPTURE_MAX_OWNERS);
  __type(key, __u64);
  __type(value, struct fg_owner);
} owners_by_cookie SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FG_CAPTURE_MAX_EXECUTABLES);
  __type(key, struct fg_process_key);
  __type(value, struct fg_executable);
} executables SEC(".maps");

// The executable record is too large for the stack; it is built here and copied into the map.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fg_executable);
} executable_scratch SEC(".maps");

// The path of the executable file, walked up through its dentries and mounts to the root while
// the process is certainly alive: a process that connects and exits at once keeps its path.
static __always_inline void record_executable(struct file* exe,
                                              const struct fg_process_key* process) {
  if (bpf_map_lookup_elem(&executables, process)) return;
  __u32 zero = 0;
  struct fg_executable* path = bpf_map_lookup_elem(&executable_scratch, &zero);
  if (!path) return;
  path->depth = 0;
  path->complete = 0;
  struct dentry* dentry = BPF_CORE_READ(exe, f_path.dentry);
  struct vfsmount* vfs = BPF_CORE_READ(exe, f_path.mnt);
  struct mount* mount = container_of(vfs, struct mount, mnt);
  for (int step = 0; step < FG_CAPTURE_PATH_DEPTH + 8; step++) {
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == BPF_CORE_READ(vfs, mnt_root) || dentry == parent) {
      struct mount* outer = BPF_CORE_READ(mount, mnt_parent);
      if (outer == mount) {
        path->complete = 1;
        break;
      }
      dentry = BPF_CORE_READ(mount, mnt_mountpoint);
      mount = outer;
      vfs = &outer->mnt;
      continue;
    }
    __u32 depth = path->depth;
    if (depth >= FG_CAPTURE_PATH_DEPTH) break;
    const unsigned char* name = BPF_CORE_READ(dentry, d_name.name);
    long copied = bpf_probe_read_kernel_str(path->names[depth], FG_CAPTURE_NAME_BYTES, name);
    if (copied <= 1 || copied >= FG_CAPTURE_NAME_BYTES) break;  // unreadable or maybe cut
    path->depth = depth + 1;
    dentry = parent;
  }
  bpf_map_update_elem(&executables, process, path, BPF_NOEXIST);
}

// ---- the reader's pids ----

// Set by the loader: the inode of the PID namespace the records are read in. Every pid recorded
// is the process's number there, so that a reader in a container of its own finds its processes
// by the pids its /proc shows; a process that namespace does not hold is not recorded (0).
const volatile __u32 view_pid_namespace = 0;

// Deeper than the kernel nests PID namespaces (MAX_PID_NS_LEVEL).
#define FG_MAX_PID_LEVELS 33

// The thread-group id of `task` in the reader's PID namespace; 0 where it has none there.
static __always_inline __u32 tgid_in_view(struct task_struct* task) {
  if (!task) return 0;
  struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return 0;
  const unsigned int level = BPF_CORE_READ(pid, level);
  const unsigned long numbers = (unsigned long)pid + bpf_core_field_offset(struct pid, numbers);
  for (unsigned int depth = 0; depth < FG_MAX_PID_LEVELS; depth++) {
    if (depth > level) break;
    const struct upid* entry =
        (const struct upid*)(numbers + depth * bpf_core_type_size(struct upid));
    if (BPF_CORE_READ(entry, ns, ns.inum) == view_pid_namespace) {
      return (__u32)BPF_CORE_READ(entry, nr);
    }
  }
  return 0;
}

// ---- exec capture ----

// By thread-group id, while the process lives.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, FG_CAPTURE_MAX_PROCESSES);
  __type(key, __u32);
  __type(value, struct fg_process);
} processes SEC(".maps");

// The file an exec was asked for, by the thread that asked, until the exec ends.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 1024);
  __type(key, __u32);
  __type(value, struct fg_file_id);
} exec_requests SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FG_CAPTURE_MAX_FILE_PATHS);
  __type(key, struct fg_file_id);
  __type(value, struct fg_file_path);
} file_paths SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FG_CAPTURE_MAX_FILE_PATHS);
  __type(key, struct fg_exec_key);
  __type(value, struct fg_asked_path);
} asked_paths SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fg_asked_path);
} asked_path_scratch SEC(".maps");

// Set by the loader: record_exec_request runs at every exec (the kernel let it attach), so an
// exec it did not see is one whose file asked for is unknown.
const volatile __u32 exec_requests_seen = 0;

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fg_file_path);
} file_path_scratch SEC(".maps");

static __always_inline struct fg_file_id file_id_of(struct file* file) {
  struct fg_file_id id = {};
  if (!file) return id;
  id.dev = BPF_CORE_READ(file, f_inode, i_sb, s_dev);
  id.ino = BPF_CORE_READ(file, f_inode, i_ino);
  return id;
}

// The file's path from its filesystem's root, through dentries only: the same whichever mount
// namespace executed it and whatever is mounted over it there.
static __always_inline void record_file_path(struct file* file, const struct fg_file_id* id) {
  __u32 zero = 0;
  struct fg_file_path* path = bpf_map_lookup_elem(&file_path_scratch, &zero);
  if (!path) return;
  path->depth = 0;
  path->complete = 0;
  struct dentry* dentry = BPF_CORE_READ(file, f_path.dentry);
  for (int step = 0; step <= FG_CAPTURE_FILE_PATH_DEPTH; step++) {
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == parent) {
      path->complete = 1;
      break;
    }
    __u32 depth = path->depth;
    if (depth >= FG_CAPTURE_FILE_PATH_DEPTH) break;
    const unsigned char* name = BPF_CORE_READ(dentry, d_name.name);
    long copied = bpf_probe_read_kernel_str(path->names[depth], FG_CAPTURE_FILE_NAME_BYTES, name);
    if (copied <= 1 || copied >= FG_CAPTURE_FILE_NAME_BYTES) break;  // unreadable or maybe cut
    path->depth = depth + 1;
    dentry = parent;
  }
  bpf_map_update_elem(&file_paths, id, path, BPF_ANY);
}

// Whether the text starts with the prefix, both at most 16 bytes.
static __always_inline int starts_with(const char* text, const char* prefix, int length) {
  for (int i = 0; i < length; i++) {
    if (text[i] != prefix[i]) return 0;
  }
  return 1;
}

// The new program's environment: the envp pointers above argc and argv on its stack, each
// string's start compared with the loader's variables.
static __always_inline __u32 scan_environment(struct linux_binprm* bprm, struct mm_struct* mm) {
  const int argc = BPF_CORE_READ(bprm, argc);
  const int envc = BPF_CORE_READ(bprm, envc);
  const unsigned long stack = BPF_CORE_READ(mm, start_stack);
  if (argc < 0 || envc < 0 || envc > FG_CAPTURE_MAX_ENVIRONMENT || !stack) {
    return FG_EXEC_ENVIRONMENT_UNREAD;
  }
  long counted = 0;
  if (bpf_probe_read_user(&counted, sizeof counted, (const void*)stack) != 0 || counted != argc) {
    return FG_EXEC_ENVIRONMENT_UNREAD;
  }
  const unsigned long envp = stack + sizeof(long) * ((unsigned long)argc + 2);
  __u32 flags = 0;
  for (int i = 0; i < FG_CAPTURE_MAX_ENVIRONMENT; i++) {
    if (i >= envc) break;
    unsigned long text = 0;
    if (bpf_probe_read_user(&text, sizeof text, (const void*)(envp + sizeof(long) * i)) != 0 ||
        !text) {
      flags |= FG_EXEC_ENVIRONMENT_UNREAD;
      break;
    }
    char start[17] = {};
    if (bpf_probe_read_user_str(start, sizeof start, (const void*)text) < 0) {
      flags |= FG_EXEC_ENVIRONMENT_UNREAD;
      break;
    }
    if (start[0] != 'L' || start[1] != 'D' || start[2] != '_') continue;
    if (starts_with(start, "LD_PRELOAD=", 11)) flags |= FG_EXEC_LD_PRELOAD;
    if (starts_with(start, "LD_AUDIT=", 9)) flags |= FG_EXEC_LD_AUDIT;
    if (starts_with(start, "LD_LIBRARY_PATH=", 16)) flags |= FG_EXEC_LD_LIBRARY_PATH;
  }
  return flags;
}

// Every exec asks this once, with the file it was asked for, before any "#!" line is followed.
SEC("fentry/security_bprm_creds_for_exec")
int record_exec_request(unsigned long long* ctx) {
  struct linux_binprm* bprm = (struct linux_binprm*)ctx[0];
  struct file* file = BPF_CORE_READ(bprm, file);
  struct fg_file_id id = file_id_of(file);
  __u32 thread = (__u32)bpf_get_current_pid_tgid();
  bpf_map_update_elem(&exec_requests, &thread, &id, BPF_ANY);
  if (id.ino) record_file_path(file, &id);
  return 0;
}

// An exec succeeded: the new program is in place and has not run yet.
SEC("tp_btf/sched_process_exec")
int record_exec(unsigned long long* ctx) {
  struct task_struct* task = (struct task_struct*)ctx[0];
  // The thread that asked: a thread other than the leader takes the leader's id as it executes.
  __u32 thread = (__u32)ctx[1];
  struct linux_binprm* bprm = (struct linux_binprm*)ctx[2];
  __u32 tgid = tgid_in_view(task);
  if (!tgid) return 0;
  struct fg_process record = {};
  struct fg_process* known = bpf_map_lookup_elem(&processes, &tgid);
  if (known) {
    record = *known;
  } else {
    record.start_ns = BPF_CORE_READ(task, group_leader, start_boottime);
  }
  struct file* file = BPF_CORE_READ(bprm, file);
  record.image.exec_ns = bpf_ktime_get_boot_ns();
  record.image.file = file_id_of(file);
  record.image.script.dev = 0;
  record.image.script.ino = 0;
  __u32 flags = scan_environment(bprm, BPF_CORE_READ(task, mm));
  if (BPF_CORE_READ(task, cred, user_ns, level) != 0) flags |= FG_EXEC_USER_NAMESPACE;
  const char* asked = BPF_CORE_READ(bprm, filename);
  if (asked != BPF_CORE_READ(bprm, interp)) flags |= FG_EXEC_RAN_ANOTHER_FILE;
  struct fg_file_id* requested = bpf_map_lookup_elem(&exec_requests, &thread);
  if (requested) {
    if (requested->dev != record.image.file.dev || requested->ino != record.image.file.ino) {
      record.image.script = *requested;
      flags |= FG_EXEC_RAN_ANOTHER_FILE;
    }
    bpf_map_delete_elem(&exec_requests, &thread);
  } else if (exec_requests_seen) {
    flags |= FG_EXEC_ENVIRONMENT_UNREAD;  // the file asked for is unknown: no claim
  } else if (flags & FG_EXEC_RAN_ANOTHER_FILE) {
    __u32 zero = 0;
    struct fg_asked_path* path = bpf_map_lookup_elem(&asked_path_scratch, &zero);
    if (path && bpf_probe_read_kernel_str(path->path, sizeof path->path, asked) > 0) {
      struct fg_exec_key key = {.tgid = tgid, .exec_ns = record.image.exec_ns};
      bpf_map_update_elem(&asked_paths, &key, path, BPF_ANY);
    }
  }
  if (record.image.file.ino) record_file_path(file, &record.image.file);
  record.image.flags = flags;
  record.image.reserved = 0;
  record.flags |= FG_PROCESS_IMAGE_KNOWN;
  bpf_map_update_elem(&processes, &tgid, &record, BPF_ANY);
  return 0;
}

SEC("tp_btf/sched_process_fork")
int record_fork(unsigned long long* ctx) {
  struct task_struct* parent = (struct task_struct*)ctx[0];
  struct task_struct* child = (struct task_struct*)ctx[1];
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;  // a thread
  __u32 tgid = tgid_in_view(child);
  if (!tgid) return 0;
  // 0 for a starter outside the reader's namespace (the container's first process): unknown.
  __u32 parent_tgid = tgid_in_view(parent);
  struct fg_process record = {};
  record.start_ns = BPF_CORE_READ(child, start_boottime);
  struct fg_process* starter = 0;
  if (parent_tgid) {
    record.starter_tgid = parent_tgid;
    record.starter_start_ns = BPF_CORE_READ(parent, group_leader, start_boottime);
    record.flags = FG_PROCESS_STARTER_KNOWN;
    starter = bpf_map_lookup_elem(&processes, &parent_tgid);
  }
  if (starter && (starter->flags & FG_PROCESS_IMAGE_KNOWN)) {
    record.image = starter->image;
    record.starter_exec_ns = starter->image.exec_ns;
    record.flags |= FG_PROCESS_IMAGE_KNOWN;
  }
  bpf_map_update_elem(&processes, &tgid, &record, BPF_ANY);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int forget_process(unsigned long long* ctx) {
  struct task_struct* task = (struct task_struct*)ctx[0];
  // The last thread of the process: the group is dead.
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  __u32 tgid = tgid_in_view(task);
  if (tgid) bpf_map_delete_elem(&processes, &tgid);
  return 0;
}

// ---- socket owners ----

static __always_inline int current_owner(struct fg_owner* owner) {
  struct task_struct* task = bpf_get_current_task_btf();
  if (!task) return 0;
  owner->tgid = tgid_in_view(task);
  if (!owner->tgid) return 0;  // a process the reader cannot see: sock_diag and /proc tell
  owner->euid = BPF_CORE_READ(task, cred, euid.val);
  owner->ppid = tgid_in_view(BPF_CORE_READ(task, real_parent));
  owner->reserved = 0;
  owner->start_time =
      BPF_CORE_READ(task, group_leader, start_boottime) / FG_CAPTURE_NANOSECONDS_PER_TICK;
  struct file* exe = BPF_CORE_READ(task, mm, exe_file);
  owner->exe_inode = exe ? BPF_CORE_READ(exe, f_inode, i_ino) : 0;
  struct fg_process_key process = {
      .tgid = owner->tgid, .start_time = owner->start_time, .exe_inode = owner->exe_inode};
  if (exe) record_executable(exe, &process);
  owner->owner_flags = 0;
  owner->reserved2 = 0;
  __u32 tgid = owner->tgid;
  struct fg_process* known = bpf_map_lookup_elem(&processes, &tgid);
  if (known) {
    owner->process = *known;
    owner->owner_flags |= FG_OWNER_PROCESS_KNOWN;
  }
  if (BPF_CORE_READ(task, ptrace) || BPF_CORE_READ(task, group_leader, ptrace)) {
    owner->owner_flags |= FG_OWNER_TRACED;
  }
  return 1;
}

SEC("sockops")
int record_tcp_connect(struct bpf_sock_ops* ops) {
  if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
  struct fg_flow_key key = {.family = (__u8)ops->family, .protocol = IPPROTO_TCP};
  key.local_port = (__u16)ops->local_port;
  // The remote port is the network-order half-word in the upper half of the field.
  key.remote_port = (__u16)bpf_ntohl(ops->remote_port);
  // An IPv6 socket that connects to a v4-mapped address sends IPv4 packets, and its IPv6
  // source is set only after the SYN is out: it is recorded as the IPv4 flow it is.
  const int mapped = ops->family == AF_INET6 && ops->remote_ip6[0] == 0 &&
                     ops->remote_ip6[1] == 0 && ops->remote_ip6[2] == bpf_htonl(0xffff);
  if (ops->family == AF_INET || mapped) {
    __u32 local = ops->local_ip4;
    __u32 remote = ops->remote_ip4;
    key.family = AF_INET;
    __builtin_memcpy(key.local_address, &local, 4);
    __builtin_memcpy(key.remote_address, &remote, 4);
  } else if (ops->family == AF_INET6) {
    __u32 local[4] = {ops->local_ip6[0], ops->local_ip6[1], ops->local_ip6[2], ops->local_ip6[3]};
    __u32 remote[4] = {ops->remote_ip6[0], ops->remote_ip6[1], ops->remote_ip6[2],
                       ops->remote_ip6[3]};
    __builtin_memcpy(key.local_address, local, 16);
    __builtin_memcpy(key.remote_address, remote, 16);
  } else {
    return 1;
  }
  struct fg_owner owner = {};
  if (!current_owner(&owner)) return 1;
  owner.cookie = bpf_get_socket_cookie(ops);
  bpf_map_update_elem(&owners_by_flow, &key, &owner, BPF_ANY);
  return 1;
}

// A UDP connect or send. The socket's first one names its owner, by cookie; the flow is
// recorded once the socket has its port, and again only when another socket takes over the same
// flow, so that later datagrams cost two lookups. The source address stays zero unless the
// socket is bound to one: the kernel picks it only when routing.
// `family` is a constant at each call: a program of one family may not read the other's fields.
static __always_inline void record_udp(struct bpf_sock_addr* ctx, const int family) {
  struct bpf_sock* sk = ctx->sk;
  if (!sk || sk->protocol != IPPROTO_UDP) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct fg_owner owner = {};
  struct fg_owner* known = bpf_map_lookup_elem(&owners_by_cookie, &cookie);
  if (known) {
    owner = *known;
  } else {
    if (!current_owner(&owner)) return;
    owner.cookie = cookie;
    bpf_map_update_elem(&owners_by_cookie, &cookie, &owner, BPF_ANY);
  }
  if (sk->src_port == 0) return;
  struct fg_flow_key key = {.family = family, .protocol = IPPROTO_UDP};
  key.local_port = (__u16)sk->src_port;
  key.remote_port = bpf_ntohs((__u16)ctx->user_port);
  if (family == AF_INET) {
    __u32 local = sk->src_ip4;
    __u32 remote = ctx->user_ip4;
    __builtin_memcpy(key.local_address, &local, 4);
    __builtin_memcpy(key.remote_address, &remote, 4);
  } else {
    __u32 local[4] = {sk->src_ip6[0], sk->src_ip6[1], sk->src_ip6[2], sk->src_ip6[3]};
    __u32 remote[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    __builtin_memcpy(key.local_address, local, 16);
    __builtin_memcpy(key.remote_address, remote, 16);
  }
  struct fg_owner* recorded = bpf_map_lookup_elem(&owners_by_flow, &key);
  if (!recorded || recorded->cookie != cookie) {
    bpf_map_update_elem(&owners_by_flow, &key, &owner, BPF_ANY);
  }
}

SEC("cgroup/connect4")
int record_udp_connect4(struct bpf_sock_addr* ctx) {
  record_udp(ctx, AF_INET);
  return 1;
}

SEC("cgroup/connect6")
int record_udp_connect6(struct bpf_sock_addr* ctx) {
  record_udp(ctx, AF_INET6);
  return 1;
}

// Every datagram of an unconnected socket passes here.
SEC("cgroup/sendmsg4")
int record_udp_send4(struct bpf_sock_addr* ctx) {
  record_udp(ctx, AF_INET);
  return 1;
}

SEC("cgroup/sendmsg6")
int record_udp_send6(struct bpf_sock_addr* ctx) {
  record_udp(ctx, AF_INET6);
  return 1;
}
