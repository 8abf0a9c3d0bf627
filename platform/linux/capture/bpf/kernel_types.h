/* The kernel's types as the capture's BPF programs read them, and nothing more.
 *
 * Every structure is declared with CO-RE relocation: a field's place is not taken from
 * here but looked up by name in the running kernel's BTF when the programs are loaded,
 * so one object runs on every kernel that has these fields, whatever their order, and
 * the build needs no kernel of its own (no /sys/kernel/btf, no dump of one). Only the
 * fields the programs name are declared; a field a kernel lacks makes the load fail,
 * which VIGILUX reports before capturing with ptrace.
 *
 * Two structures are declared whole, in the kernel's order, without relocation: the
 * saved registers, whose layout is x86-64's user interface (ptrace shows the same), and
 * struct path, the same two pointers in every kernel and read as one by bpf_core_read.
 * Each structure that has relocations costs the kernel a search of all its types at
 * load, and these two would cost it the most: the registers are named at every call
 * and at a fork, and both shared the kernel's cache of answers with another type, so
 * each evicted the other and was searched for again, program after program. */
#ifndef VIGILUX_KERNEL_TYPES_H
#define VIGILUX_KERNEL_TYPES_H

/* libbpf's headers take the kernel's register names (di, si, ...) when this is defined,
 * as they are here. */
#define __VMLINUX_H__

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
typedef _Bool bool;
enum { false = 0, true = 1 };
typedef int pid_t;
typedef unsigned short umode_t;

/* The map kinds and flags the programs use: values of the kernel's user interface,
 * which never change. */
enum bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_ARRAY = 2,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_ARRAY_OF_MAPS = 12,
  BPF_MAP_TYPE_RINGBUF = 27,
};
enum {
  BPF_ANY = 0,
};
enum {
  BPF_F_NO_PREALLOC = 1,
};

/* x86-64's saved registers at a system call (arch/x86/include/asm/ptrace.h), up to the
 * last one read. */
struct pt_regs {
  unsigned long r15;
  unsigned long r14;
  unsigned long r13;
  unsigned long r12;
  unsigned long bp;
  unsigned long bx;
  unsigned long r11;
  unsigned long r10;
  unsigned long r9;
  unsigned long r8;
  unsigned long ax;
  unsigned long cx;
  unsigned long dx;
  unsigned long si;
  unsigned long di;
  unsigned long orig_ax;
};

struct vfsmount;
struct dentry;

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
};

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct thread_info {
  __u32 status; /* TS_COMPAT while a 32-bit call runs */
};

struct qstr {
  const unsigned char* name;
};

struct inode {
  umode_t i_mode;
};

struct dentry_operations {
  char* (*d_dname)(struct dentry*, char*, int);
};

struct dentry {
  struct dentry* d_parent;
  struct qstr d_name;
  const struct dentry_operations* d_op;
};

struct vfsmount {
  struct dentry* mnt_root;
};

/* fs/mount.h: the mount a vfsmount is embedded in. */
struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
};

struct file {
  struct path f_path;
  struct inode* f_inode;
};

struct fdtable {
  unsigned int max_fds;
  struct file** fd;
  unsigned long* open_fds;
};

struct files_struct {
  struct fdtable* fdt;
};

struct fs_struct {
  struct path root;
  struct path pwd;
};

struct task_struct {
  struct thread_info thread_info;
  pid_t pid;
  pid_t tgid;
  struct fs_struct* fs;
  struct files_struct* files;
};

struct linux_binprm {
  const char* filename; /* the program's name as the exec was given it */
};

#pragma clang attribute pop

#endif
