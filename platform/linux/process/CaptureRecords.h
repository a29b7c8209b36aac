#pragma once

// The records the kernel-side capture keeps and user space reads: shared by the BPF program
// (compiled with clang's BPF target against the kernel's own types) and the loader, so both
// sides agree on every byte.

#define FG_CAPTURE_MAX_OWNERS 16384
#define FG_CAPTURE_MAX_EXECUTABLES 4096
// Path components are kept leaf first; a deeper path, or a component longer than the slot, is
// marked incomplete and read from /proc instead.
#define FG_CAPTURE_PATH_DEPTH 24
#define FG_CAPTURE_NAME_BYTES 64
// Clock ticks per second of /proc/<pid>/stat (USER_HZ), in nanoseconds per tick.
#define FG_CAPTURE_NANOSECONDS_PER_TICK 10000000ULL

// One side of a flow: addresses in network order (IPv4 in the first four bytes), ports in host
// order. A UDP socket whose source address the kernel picks only at routing time is recorded
// with an all-zero local address.
struct fg_flow_key {
  __u8 family;
  __u8 protocol;
  __u16 local_port;
  __u16 remote_port;
  __u16 reserved;
  __u8 local_address[16];
  __u8 remote_address[16];
};

struct fg_owner {
  __u32 tgid;
  __u32 euid;
  __u32 ppid;
  __u32 reserved;
  __u64 start_time;  // clock ticks since boot, as /proc/<pid>/stat field 22
  __u64 cookie;      // of the socket: never reused while the machine runs
  __u64 exe_inode;   // of the executable it ran then: a process may exec another since
};

// One image of one process: an exec keeps the pid and the start time but changes the file.
struct fg_process_key {
  __u32 tgid;
  __u32 reserved;
  __u64 start_time;
  __u64 exe_inode;
};

struct fg_executable {
  __u32 depth;     // components used, leaf first
  __u32 complete;  // 0: the path did not fit
  char names[FG_CAPTURE_PATH_DEPTH][FG_CAPTURE_NAME_BYTES];
};
