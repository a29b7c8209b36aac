#pragma once

// The records the kernel-side capture keeps and user space reads: shared by the BPF program
// (compiled with clang's BPF target against the kernel's own types) and the loader, so both
// sides agree on every byte.

#define FG_CAPTURE_MAX_OWNERS 16384
// A flow waits in the queue before it is judged, and its owner may have closed the socket and
// ended by then: its record must outlive that wait while a flood of other flows, each with its
// record, goes by. At 100,000 new flows a second this many last more than a second.
#define FG_CAPTURE_MAX_FLOWS 131072
#define FG_CAPTURE_MAX_EXECUTABLES 4096
// Live processes at once that the exec capture follows; one beyond is not recorded, and then has
// no trusted identity.
#define FG_CAPTURE_MAX_PROCESSES 65536
// Files whose path is kept, the most recently executed.
#define FG_CAPTURE_MAX_FILE_PATHS 4096
// Environment variables looked at per exec; an environment with more is not read whole.
#define FG_CAPTURE_MAX_ENVIRONMENT 512
// A file's path within its filesystem, components leaf first: a Flatpak commit folder has 64
// characters.
#define FG_CAPTURE_FILE_PATH_DEPTH 20
#define FG_CAPTURE_FILE_NAME_BYTES 72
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

// A file as the kernel knows it: its filesystem's device (the kernel's encoding, major << 20 |
// minor) and its inode number. Zero: none.
struct fg_file_id {
  __u64 dev;
  __u64 ino;
};

// What the exec environment held (FG_EXEC_*).
#define FG_EXEC_LD_PRELOAD 0x1u
#define FG_EXEC_LD_AUDIT 0x2u
#define FG_EXEC_LD_LIBRARY_PATH 0x4u
// More variables than were looked at, or one that could not be read.
#define FG_EXEC_ENVIRONMENT_UNREAD 0x8u
// The exec ran in a user namespace other than the initial one.
#define FG_EXEC_USER_NAMESPACE 0x10u
// The kernel ran another file than the one asked for ("#!" line, registered binary format).
#define FG_EXEC_RAN_ANOTHER_FILE 0x20u

// The path an exec was asked for, kept where the kernel ran another file for it and the file
// asked for was not seen (no hook before the "#!" line is followed).
#define FG_CAPTURE_ASKED_PATH_BYTES 256
struct fg_exec_key {
  __u32 tgid;
  __u32 reserved;
  __u64 exec_ns;
};
struct fg_asked_path {
  char path[FG_CAPTURE_ASKED_PATH_BYTES];
};

// The program a process runs, as the kernel executed it.
struct fg_image {
  __u64 exec_ns;  // CLOCK_BOOTTIME of the exec
  // The file that runs: the ELF executable (for a "#!" script, the interpreter the kernel
  // loaded last).
  struct fg_file_id file;
  // The file the exec was asked for when the kernel ran another for it: the script of a "#!"
  // line. Zero otherwise.
  struct fg_file_id script;
  __u32 flags;  // FG_EXEC_*
  __u32 reserved;
};

// FG_PROCESS_* of struct fg_process.
// `image` holds an exec seen by the capture (else the process runs what a process started
// before the capture executed, and nothing is known of it).
#define FG_PROCESS_IMAGE_KNOWN 0x1u
// `starter_*` name the process that forked this one.
#define FG_PROCESS_STARTER_KNOWN 0x2u

// One process (by its thread-group id while it lives): what it runs, and who started it. A fork
// copies the parent's image (the child runs the same program until it executes another) and
// names the parent and the image it ran then; an exec replaces the image and keeps the starter.
struct fg_process {
  __u64 start_ns;  // CLOCK_BOOTTIME when it was forked
  struct fg_image image;
  __u32 flags;  // FG_PROCESS_*
  __u32 starter_tgid;
  __u64 starter_start_ns;
  __u64 starter_exec_ns;  // the image the starter ran when it forked this process
};

// A file's path within its filesystem (from the filesystem's root, whatever is mounted where),
// components leaf first.
struct fg_file_path {
  __u32 depth;
  __u32 complete;  // 0: the path did not fit
  char names[FG_CAPTURE_FILE_PATH_DEPTH][FG_CAPTURE_FILE_NAME_BYTES];
};

struct fg_owner {
  __u32 tgid;
  __u32 euid;
  __u32 ppid;
  __u32 reserved;
  __u64 start_time;  // clock ticks since boot, as /proc/<pid>/stat field 22
  __u64 cookie;      // of the socket: never reused while the machine runs
  __u64 exe_inode;   // of the executable it ran then: a process may exec another since
  // The process as the exec capture knew it when the socket connected (FG_OWNER_PROCESS_KNOWN).
  struct fg_process process;
  __u32 owner_flags;  // FG_OWNER_*
  __u32 reserved2;
};

#define FG_OWNER_PROCESS_KNOWN 0x1u
// The connecting thread, or its process's leader, was being traced (ptrace) then.
#define FG_OWNER_TRACED 0x2u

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
