// Records who opened a socket at the moment the socket takes its first step out: a TCP connect
// (the SYN is about to leave, so the whole 4-tuple is known) or a UDP connect or send. All of
// these run in the calling process's own context, so the current task is the owner. The owner
// outlives the socket and the process in bounded maps that user space reads by flow.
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
  __uint(max_entries, FG_CAPTURE_MAX_OWNERS);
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

static __always_inline int current_owner(struct fg_owner* owner) {
  struct task_struct* task = bpf_get_current_task_btf();
  if (!task) return 0;
  owner->tgid = BPF_CORE_READ(task, tgid);
  owner->euid = BPF_CORE_READ(task, cred, euid.val);
  owner->ppid = BPF_CORE_READ(task, real_parent, tgid);
  owner->reserved = 0;
  owner->start_time =
      BPF_CORE_READ(task, group_leader, start_boottime) / FG_CAPTURE_NANOSECONDS_PER_TICK;
  struct file* exe = BPF_CORE_READ(task, mm, exe_file);
  owner->exe_inode = exe ? BPF_CORE_READ(exe, f_inode, i_ino) : 0;
  struct fg_process_key process = {
      .tgid = owner->tgid, .start_time = owner->start_time, .exe_inode = owner->exe_inode};
  if (exe) record_executable(exe, &process);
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
