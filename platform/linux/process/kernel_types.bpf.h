#pragma once

// The kernel's types as far as the BPF programs use them, and nothing of the machine that builds
// them: only the fields the programs read, in any order. Every record carries
// preserve_access_index, so each read is relocated when the object is loaded, by field name,
// against the running kernel's BTF (libbpf's CO-RE); the object loads on every kernel with BTF
// whose types still have these fields. A program that reads another field or type adds it here,
// inside the pragma, with the field's kernel type (or one of the same size).

// The integer types of the kernel's interfaces, as <linux/types.h> names them for libbpf's
// headers.
typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;

// Numbers of the BPF interface the programs use: fixed by the kernel's user-space ABI.
enum bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_LRU_HASH = 9,
};

enum {
  BPF_ANY = 0,
  BPF_NOEXIST = 1,
};

enum {
  BPF_F_NO_PREALLOC = 1,
};

enum {
  BPF_SOCK_OPS_TCP_CONNECT_CB = 3,
};

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

// The programs' contexts. Their layout is the ABI as well; relocated like the rest, each field
// is read on its own, where the compiler would otherwise join neighbouring fields into one wide
// load that the verifier refuses on a context.

struct bpf_sock {
  __u32 protocol;
  __u32 src_ip4;
  __u32 src_ip6[4];
  __u32 src_port;
};

struct bpf_sock_ops {
  __u32 op;
  __u32 family;
  __u32 remote_ip4;
  __u32 local_ip4;
  __u32 remote_ip6[4];
  __u32 local_ip6[4];
  __u32 remote_port;
  __u32 local_port;
};

struct bpf_sock_addr {
  __u32 user_ip4;
  __u32 user_ip6[4];
  __u32 user_port;
  struct bpf_sock* sk;
};

// Processes, their credentials and executables.

typedef struct {
  __u32 val;
} kuid_t;

typedef struct {
  int counter;
} atomic_t;

struct user_namespace {
  int level;  // 0: the initial one
};

struct cred {
  kuid_t euid;
  struct user_namespace* user_ns;
};

struct qstr {
  const unsigned char* name;
};

struct dentry {
  struct dentry* d_parent;
  struct qstr d_name;
};

struct super_block {
  __u32 s_dev;  // dev_t
};

struct inode {
  __u64 i_ino;  // unsigned long in older kernels: the same eight bytes on every 64-bit one
  struct super_block* i_sb;
};

struct vfsmount {
  struct dentry* mnt_root;
};

// The vfsmount is embedded in its mount, which is found from it with container_of: the offset
// that takes is relocated as well.
struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
};

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
};

struct file {
  struct path f_path;
  struct inode* f_inode;
};

struct mm_struct {
  struct file* exe_file;
  unsigned long start_stack;  // where argc is, below the argv and envp pointers
};

struct signal_struct {
  atomic_t live;  // threads not yet exited
};

struct ns_common {
  unsigned int inum;  // the inode of /proc/<pid>/ns/<type>
};

struct pid_namespace {
  struct ns_common ns;
};

// A pid's number in one namespace.
struct upid {
  int nr;
  struct pid_namespace* ns;
};

// A pid as every namespace from the initial one down to its own numbers it: `numbers` has
// `level` + 1 entries, read one by one at an offset relocated by its type's size.
struct pid {
  unsigned int level;
  struct upid numbers[];
};

struct task_struct {
  int pid;
  int tgid;
  unsigned int ptrace;  // non-zero while traced
  __u64 start_boottime;
  const struct cred* cred;
  struct task_struct* real_parent;
  struct task_struct* group_leader;
  struct mm_struct* mm;
  struct signal_struct* signal;
  struct pid* thread_pid;
};

// An exec under way.
struct linux_binprm {
  struct file* file;  // the file being run: first the one asked for, last what really runs
  int argc;
  int envc;
  const char* filename;  // the path the exec was asked for
  const char* interp;    // the same text, unless the kernel ran another file for it
};

#pragma clang attribute pop
