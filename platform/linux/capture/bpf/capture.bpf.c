// The kernel side of the BPF capture: the system-call entry and exit tracepoints and the
// process fork, exec and exit tracepoints, kept to the traced process tree, pass each
// traced call (with what the user side can no longer read once the call is over: names,
// directories, iovec sums, directory-entry counts) through one ring buffer.
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "capture_events.h"

char LICENSE[] SEC("license") = "GPL";

#define AT_FDCWD -100
#define TS_COMPAT 0x0002
#define MODE_TYPE 0170000
#define MODE_DIRECTORY 0040000
#define MODE_REGULAR 0100000
#define MODE_FIFO 0010000
#define MODE_SOCKET 0140000
#define NR_IO_URING_SETUP 425 /* the same number in both ABIs */
#define NR_IO_SETUP 206       /* Linux AIO's set-up */
#define NR_IO_SETUP_32 245

/* The ring buffer the events go through is made by VIGILUX itself, while the programs
 * are being loaded (making one of 32 MiB takes milliseconds), and put here before they
 * are attached. The template gives its kind; the size is the one VIGILUX makes. */
struct ring_kind {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
};
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct ring_kind);
} rings SEC(".maps");

/* Thread id to its process id, for every thread of the traced tree. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __uint(map_flags, BPF_F_NO_PREALLOC); /* made at once; entries come as threads do */
  __type(key, __u32);
  __type(value, __u32);
} traced SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, VX_CALL_NUMBERS);
  __type(key, __u32);
  __type(value, struct vx_plan);
} plan64 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, VX_CALL_NUMBERS);
  __type(key, __u32);
  __type(value, struct vx_plan);
} plan32 SEC(".maps");

/* One event being made per CPU (too large for a per-CPU map); the loader sizes it to the
 * machine's CPUs. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct vx_event);
} scratch SEC(".maps");

static __always_inline struct vx_event* cpu_event(void) {
  __u32 cpu = bpf_get_smp_processor_id();
  return bpf_map_lookup_elem(&scratch, &cpu);
}

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, VX_STATS);
  __type(key, __u32);
  __type(value, __u64);
} stats SEC(".maps");

static __always_inline void count(__u32 which) {
  __u64* value = bpf_map_lookup_elem(&stats, &which);
  if (value) __sync_fetch_and_add(value, 1);
}

/* Set by the loader: how many unread bytes the ring buffer may hold before the reader
 * is woken for more than an urgent event. */
const volatile __u64 wake_bytes = 1 << 20;

#define RB_NO_WAKEUP 1
#define RB_FORCE_WAKEUP 2
#define RB_AVAIL_DATA 0

/* An event is made in its CPU's slot. Where the kernel may preempt a program, another
 * program on the same CPU could take the slot meanwhile: the stamp tells, and an event
 * whose slot was taken is counted as lost rather than sent mixed.
 * Waking the reader costs about a microsecond, more than the rest of a call's event:
 * calls are handed over in batches, the reader woken once a good part of the ring is
 * filled (or when its own poll times out), while an urgent event (a thread that ends,
 * which may be the capture's last) wakes it at once. */
static __always_inline void send(struct vx_event* ev, __u64 size, __u32 stamp, int urgent) {
  if (size > sizeof(*ev)) size = sizeof(*ev);
  __u32 zero = 0;
  void* ring = bpf_map_lookup_elem(&rings, &zero);
  if (!ring) {
    count(VX_STAT_LOST);
    return;
  }
  __u64 flags = RB_NO_WAKEUP;
  if (urgent || bpf_ringbuf_query(ring, RB_AVAIL_DATA) >= wake_bytes) flags = RB_FORCE_WAKEUP;
  if (ev->stamp != stamp) {
    count(VX_STAT_CLASHED);
  } else if (bpf_ringbuf_output(ring, ev, size, flags) != 0) {
    count(VX_STAT_LOST);
  }
}

static __always_inline struct vx_event* fresh_event(__u32 kind, __u32 tid, __u32 tgid, __u32* stamp) {
  struct vx_event* ev = cpu_event();
  if (!ev) return 0;
  *stamp = bpf_get_prandom_u32();
  ev->stamp = *stamp;
  ev->kind = kind;
  ev->tid = tid;
  ev->tgid = tgid;
  ev->flags = 0;
  ev->nr = 0;
  for (int i = 0; i < 6; i++) ev->args[i] = 0;
  ev->result = 0;
  ev->word = 0;
  ev->name_len = 0;
  ev->dir_len = 0;
  ev->buf_len = 0;
  return ev;
}

static __always_inline __u64 arg_at(struct vx_event* ev, int index) {
  switch (index) {
    case 0: return ev->args[0];
    case 1: return ev->args[1];
    case 2: return ev->args[2];
    case 3: return ev->args[3];
    case 4: return ev->args[4];
    case 5: return ev->args[5];
  }
  return 0;
}

/* `task` is a pointer the verifier knows the type of: its fields are read directly,
 * which costs far less than a helper call per field on every traced call. */
static __always_inline struct file* open_file(struct task_struct* task, __s64 fd) {
  if (fd < 0) return 0;
  struct files_struct* files = task->files;
  if (!files) return 0;
  struct fdtable* fdt = files->fdt;
  if (!fdt || fd >= fdt->max_fds) return 0;
  struct file** array = fdt->fd;
  struct file* file = 0;
  bpf_core_read(&file, sizeof(file), &array[fd]);
  return file;
}

/* A walk from a dentry up to the root, component by component, across mounts. */
struct walk {
  struct dentry* dentry;
  struct mount* mount;
  struct dentry* root_dentry;
  struct vfsmount* root_mount;
  __u32 start;
  __u32 off;
  __u32 done;
};

static long walk_step(__u32 index, void* context) {
  struct walk* w = context;
  struct dentry* d = w->dentry;
  struct mount* m = w->mount;
  struct vfsmount* vfs = (struct vfsmount*)((char*)m + bpf_core_field_offset(struct mount, mnt));
  if (d == w->root_dentry && vfs == w->root_mount) {
    w->done = 1;
    return 1;
  }
  struct dentry* mount_root = BPF_CORE_READ(vfs, mnt_root);
  if (d == mount_root) {
    struct mount* parent = BPF_CORE_READ(m, mnt_parent);
    if (parent == m) {
      w->done = 1;
      return 1;
    }
    w->dentry = BPF_CORE_READ(m, mnt_mountpoint);
    w->mount = parent;
    return 0;
  }
  struct dentry* parent = BPF_CORE_READ(d, d_parent);
  if (parent == d) {
    w->done = 1;
    return 1;
  }
  struct vx_event* ev = cpu_event();
  if (!ev) return 1;
  __u32 off = w->off;
  if (off - w->start > VX_DIR_MAX - VX_COMPONENT_MAX || off > VX_NAMES_AREA - VX_COMPONENT_MAX) return 1;
  const unsigned char* name = BPF_CORE_READ(d, d_name.name);
  long n = bpf_probe_read_kernel_str(&ev->data[off], VX_COMPONENT_MAX, name);
  if (n <= 0) return 1;
  w->off = off + (__u32)n;
  w->dentry = parent;
  return 0;
}

/* The pieces below that an event may need more than once are global functions: the
 * verifier checks each of them once, on its own, where a function inlined at every use
 * is checked again at each, and checking is the larger part of loading the programs. */

/* The path of descriptor `fd` (AT_FDCWD: the current directory) into the event's data
 * at `start`, its components leaf first; its length, or -1 when it could not be made
 * whole. */
__noinline long resolve_path(__s64 fd, __u32 start) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct path where = {};
  struct fs_struct* fs = BPF_CORE_READ(task, fs);
  if (!fs) return -1;
  if (fd == AT_FDCWD) {
    bpf_core_read(&where, sizeof(where), &fs->pwd);
  } else {
    struct file* file = open_file(task, fd);
    if (!file) return -1;
    bpf_core_read(&where, sizeof(where), &file->f_path);
  }
  struct path root = {};
  bpf_core_read(&root, sizeof(root), &fs->root);
  struct walk w = {
      .start = start,
      .off = start,
      .dentry = where.dentry,
      .mount = (struct mount*)((char*)where.mnt - bpf_core_field_offset(struct mount, mnt)),
      .root_dentry = root.dentry,
      .root_mount = root.mnt,
  };
  bpf_loop(VX_DIR_LEVELS * 2, walk_step, &w, 0);
  if (!w.done) return -1;
  return w.off - start;
}

/* Whether descriptor `fd` names no file of a file system (a pipe, a socket, an anonymous
 * inode): its name is made up by the kernel, not a path. */
static __always_inline int names_no_path(struct file* file) {
  struct dentry* d = BPF_CORE_READ(file, f_path.dentry);
  const struct dentry_operations* ops = BPF_CORE_READ(d, d_op);
  return ops && BPF_CORE_READ(ops, d_dname) != 0;
}

/* A pipe or FIFO, a socket, or an inode of no file system (eventfd, epoll: named by its
 * kind, as names_no_path finds): what the user side calls a channel. */
static __always_inline int inode_is_channel(struct file* file, struct inode* inode) {
  umode_t mode = BPF_CORE_READ(inode, i_mode) & MODE_TYPE;
  if (mode == MODE_FIFO || mode == MODE_SOCKET) return 1;
  const struct dentry_operations* ops = BPF_CORE_READ(file, f_path.dentry, d_op);
  return ops && BPF_CORE_READ(ops, d_dname) != 0;
}

/* The last inode each CPU was asked about, and the answer: a program reads or writes
 * the same file many times in a row, and an inode never changes its kind. Each read of
 * kernel memory here is a helper call, the larger part of a transfer's event. One word,
 * the inode's address with the answer in its lowest bit (an inode is aligned far more
 * than that), so that a program preempted while storing it cannot leave one inode's
 * address beside another's answer. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} last_inode SEC(".maps");

static __always_inline int is_channel(struct file* file) {
  struct inode* inode = BPF_CORE_READ(file, f_inode);
  __u32 zero = 0;
  __u64* last = bpf_map_lookup_elem(&last_inode, &zero);
  __u64 address = (__u64)inode;
  if (last && inode) {
    __u64 seen = *(volatile __u64*)last;
    if ((seen & ~1ULL) == address) return (int)(seen & 1);
  }
  int channel = inode_is_channel(file, inode);
  if (last && inode) *(volatile __u64*)last = address | (__u64)channel;
  return channel;
}

/* What the event says of descriptor `fd`, an argument of the call: VX_F_FD_EXISTS when
 * it is open, with VX_F_FD_CHANNEL when it is also a channel (shifted by the caller). */
__noinline __u32 descriptor_flags(__s64 fd) {
  struct file* file = open_file(bpf_get_current_task_btf(), fd);
  if (!file) return 0;
  /* Told here, while the descriptor is surely the one the call used: by the time the
   * event is read it may be closed (a close) or another file's. */
  return VX_F_FD_EXISTS | (is_channel(file) ? VX_F_FD_CHANNEL : 0);
}

/* What the event says of the descriptor a call returned, and the path the kernel gave
 * it into the data at `start`, in the buffer's place (an open copies no buffer): flags
 * in the upper half, the path's length in the lower. */
__noinline __u64 result_file(__s64 fd, __u32 start) {
  struct file* file = open_file(bpf_get_current_task_btf(), fd);
  if (!file) return 0;
  __u64 flags = 0;
  umode_t mode = BPF_CORE_READ(file, f_inode, i_mode);
  if ((mode & MODE_TYPE) == MODE_DIRECTORY) flags |= VX_F_RESULT_DIR;
  if ((mode & MODE_TYPE) == MODE_REGULAR) flags |= VX_F_RESULT_REGULAR;
  if (names_no_path(file)) return (flags | VX_F_RESULT_NO_PATH) << 32;
  long n = resolve_path(fd, start);
  if (n < 0) return flags << 32;
  return ((flags | VX_F_RESULT_PATH) << 32) | (__u32)n;
}

static __always_inline void read_args(struct pt_regs* regs, int compat, __u64* a) {
  if (compat) {
    a[0] = (__u32)regs->bx;
    a[1] = (__u32)regs->cx;
    a[2] = (__u32)regs->dx;
    a[3] = (__u32)regs->si;
    a[4] = (__u32)regs->di;
    a[5] = (__u32)regs->bp;
  } else {
    a[0] = regs->di;
    a[1] = regs->si;
    a[2] = regs->dx;
    a[3] = regs->r10;
    a[4] = regs->r8;
    a[5] = regs->r9;
  }
}

/* Set by the loader when the table has no 32-bit rows: 32-bit calls are then counted,
 * as they cannot be translated. */
const volatile __u8 count_compat = 0;

static __always_inline int selected(struct vx_plan* plan, struct vx_event* ev) {
  if (plan->selector_arg < 0) return 1;
  __s64 value = (__s64)(int)arg_at(ev, plan->selector_arg);
  for (int i = 0; i < VX_SELECTORS; i++) {
    if (i >= plan->selector_count) break;
    if (plan->selectors[i] == value) return 1;
  }
  return 0;
}

/* Copies `length` bytes at `address` after what the event holds. */
static __always_inline void copy_buffer(struct vx_event* ev, __u64 address, __u64 length) {
  __u64 off = ev->name_len + ev->dir_len;
  if (length > VX_BUFFER_MAX) {
    length = VX_BUFFER_MAX;
    ev->flags |= VX_F_CUT;
  }
  if (off > VX_NAME_MAX + VX_DIR_MAX || length == 0) return;
  /* The verifier is shown both bounds on the very registers the copy uses. */
  asm volatile("%[off] &= 0x3fff" : [off] "+r"(off));
  barrier_var(length);
  if (length > VX_BUFFER_MAX) return;
  if (bpf_probe_read_user(&ev->data[off], length, (void*)address) == 0) {
    ev->buf_len = (__u32)length;
    ev->flags |= VX_F_BUFFER;
  }
}

static __always_inline int on_call(struct pt_regs* regs, long nr, int at_exit, long result) {
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  __u32 tid = (__u32)pid_tgid;
  struct task_struct* task = bpf_get_current_task_btf();
  int compat = (task->thread_info.status & TS_COMPAT) != 0;
  if (at_exit && (nr == NR_IO_URING_SETUP || nr == (compat ? NR_IO_SETUP_32 : NR_IO_SETUP))) {
    if (!bpf_map_lookup_elem(&traced, &tid)) return 0;
    count(VX_STAT_URING);
    __u32 stamp = 0;
    struct vx_event* ev = fresh_event(VX_EV_URING, tid, (__u32)(pid_tgid >> 32), &stamp);
    if (!ev) return 0;
    ev->nr = nr;
    ev->result = result;
    if (compat) ev->flags |= VX_F_COMPAT;
    send(ev, VX_EVENT_HEADER, stamp, 1);
    return 0;
  }
  if (nr < 0 || nr >= VX_CALL_NUMBERS) return 0;
  __u32 key = (__u32)nr;
  /* One map at each lookup: the verifier then makes each an inline array read, where a
   * lookup that may be in either map stays a helper call, on every call of the machine.
   * (The barriers keep the compiler from merging the two into one lookup.) */
  struct vx_plan* plan;
  if (compat) {
    plan = bpf_map_lookup_elem(&plan32, &key);
    barrier_var(plan);
  } else {
    plan = bpf_map_lookup_elem(&plan64, &key);
    barrier_var(plan);
  }
  if (!plan) return 0;
  /* These programs run for every call of every process on the machine: whether the
   * call wants an event here is an array read, asked before whether its thread is
   * traced, a hash lookup. */
  if (!plan->traced) {
    if (compat && count_compat && !at_exit && bpf_map_lookup_elem(&traced, &tid)) count(VX_STAT_COMPAT);
    return 0;
  }
  if (at_exit ? !plan->at_exit : !plan->at_enter) return 0;
  if (!bpf_map_lookup_elem(&traced, &tid)) return 0;

  __u32 stamp = 0;
  struct vx_event* ev = fresh_event(at_exit ? VX_EV_EXIT : VX_EV_ENTER, tid, (__u32)(pid_tgid >> 32), &stamp);
  if (!ev) return 0;
  ev->nr = nr;
  ev->result = result;
  if (compat) ev->flags |= VX_F_COMPAT;
  read_args(regs, compat, ev->args);
  if (!selected(plan, ev)) return 0;

  /* What the call points at is read once, by the first event of the call. A name is
   * read where the kernel has already copied it, at the exit, when it can be: a program
   * here cannot fault in a page, and a name in a page the process has not touched yet
   * is there only once the kernel's own copy brought it in. An exec's name is read at
   * its entry, before the new program replaces the memory that holds it (the exec's
   * own event gives the kernel's copy when that read fails), and again at an exit that
   * failed, where the memory is still the caller's. */
  int first = !at_exit || !plan->at_enter;
  if ((first || result < 0) && plan->name_arg >= 0) {
    long n = bpf_probe_read_user_str(ev->data, VX_NAME_MAX, (void*)arg_at(ev, plan->name_arg));
    if (n > 0) {
      ev->name_len = (__u32)n;
      ev->flags |= VX_F_NAME;
      if (n == VX_NAME_MAX) ev->flags |= VX_F_CUT;
    }
  }
  if (first && (plan->resolve_dirfd || plan->name_arg >= 0)) {
    int relative = ev->name_len <= 1 || ev->data[0] != '/';
    if (plan->resolve_dirfd || relative) {
      __s64 dirfd = plan->dirfd_arg >= 0 ? (__s64)(int)arg_at(ev, plan->dirfd_arg) : AT_FDCWD;
      long n = resolve_path(dirfd, ev->name_len);
      if (n >= 0) {
        ev->dir_len = (__u32)n;
        ev->flags |= VX_F_DIR;
      }
    }
  }
  if (first && plan->word_arg >= 0) {
    if (bpf_probe_read_user(&ev->word, sizeof(ev->word), (void*)arg_at(ev, plan->word_arg)) == 0) {
      ev->flags |= VX_F_WORD;
    }
  }
  if (plan->buf_arg >= 0 && plan->buf_arg < 5) {
    if (first && plan->buf_kind == VX_BUF_IOVEC) {
      /* struct iovec: a pointer and a length, 16 bytes in x86-64, 8 in i386. */
      copy_buffer(ev, arg_at(ev, plan->buf_arg), arg_at(ev, plan->buf_arg + 1) * (compat ? 8 : 16));
    } else if (at_exit && plan->buf_kind == VX_BUF_RESULT && result > 0) {
      copy_buffer(ev, arg_at(ev, plan->buf_arg), (__u64)result);
    }
  }
  if (at_exit && plan->result_fd && result >= 0) {
    __u64 found = result_file(result, ev->name_len + ev->dir_len);
    ev->flags |= (__u32)(found >> 32);
    if (((found >> 32) & VX_F_RESULT_PATH) != 0) ev->buf_len = (__u32)found;
  }
  /* Whether the descriptor arguments are open, for descriptors the process had before
   * it was seen: the user side adopts them only if they are. */
  for (int i = 0; i < 3; i++) {
    if ((plan->fd_args & (1 << i)) == 0) continue;
    ev->flags |= descriptor_flags((__s64)(int)ev->args[i]) << i;
  }
  send(ev, VX_EVENT_HEADER + ev->name_len + ev->dir_len + ev->buf_len, stamp, 0);
  return 0;
}

SEC("tp_btf/sys_enter")
int BPF_PROG(vx_sys_enter, struct pt_regs* regs, long id) {
  return on_call(regs, id, 0, 0);
}

SEC("tp_btf/sys_exit")
int BPF_PROG(vx_sys_exit, struct pt_regs* regs, long ret) {
  return on_call(regs, regs->orig_ax, 1, ret);
}

/* Set by the loader for the resident copy: a child made with CLONE_UNTRACED is not
 * followed, as a tracer that only stops at calls does not follow it either (a capture
 * started inside the captured shell keeps its command to itself). */
const volatile __u8 skip_untraced = 0;

#define NR_CLONE 56
#define NR_CLONE3 435
#define CLONE_UNTRACED_FLAG 0x00800000ULL

static __always_inline int made_untraced(struct task_struct* parent) {
  struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(parent);
  if (!regs) return 0;
  /* A pointer of the kernel's type: its fields are read directly, at their places. Both
   * calls take their flags through the first argument: clone as the value, clone3 in the
   * structure it points at. */
  long nr = regs->orig_ax;
  __u64 first = regs->di;
  __u64 flags = 0;
  if (nr == NR_CLONE) {
    flags = first;
  } else if (nr == NR_CLONE3) {
    bpf_probe_read_user(&flags, sizeof(flags), (void*)first);
  }
  return (flags & CLONE_UNTRACED_FLAG) != 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(vx_fork, struct task_struct* parent, struct task_struct* child) {
  __u32 parent_tid = BPF_CORE_READ(parent, pid);
  if (!bpf_map_lookup_elem(&traced, &parent_tid)) return 0;
  if (skip_untraced && made_untraced(parent)) return 0;
  __u32 child_tid = BPF_CORE_READ(child, pid);
  __u32 child_tgid = BPF_CORE_READ(child, tgid);
  if (bpf_map_update_elem(&traced, &child_tid, &child_tgid, BPF_ANY) != 0) {
    count(VX_STAT_UNFOLLOWED);
    return 0;
  }
  __u32 stamp = 0;
  struct vx_event* ev = fresh_event(VX_EV_FORK, parent_tid, BPF_CORE_READ(parent, tgid), &stamp);
  if (!ev) return 0;
  ev->args[0] = child_tid;
  ev->args[1] = child_tgid;
  if (BPF_CORE_READ(child, files) == BPF_CORE_READ(parent, files)) ev->flags |= VX_F_SHARE_FILES;
  send(ev, VX_EVENT_HEADER, stamp, 0);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(vx_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  __u32 tid = BPF_CORE_READ(task, pid);
  __u32 former = (__u32)old_pid;
  if (!bpf_map_lookup_elem(&traced, &tid) && !bpf_map_lookup_elem(&traced, &former)) return 0;
  __u32 tgid = BPF_CORE_READ(task, tgid);
  bpf_map_update_elem(&traced, &tid, &tgid, BPF_ANY);
  if (former != tid) bpf_map_delete_elem(&traced, &former);
  __u32 stamp = 0;
  struct vx_event* ev = fresh_event(VX_EV_EXEC, tid, tgid, &stamp);
  if (!ev) return 0;
  ev->args[0] = former;
  /* The descriptors the new program starts with (close-on-exec ones are gone). */
  struct files_struct* files = BPF_CORE_READ(task, files);
  struct fdtable* fdt = files ? BPF_CORE_READ(files, fdt) : 0;
  __u32 words = 0;
  if (fdt) {
    __u32 max_fds = BPF_CORE_READ(fdt, max_fds);
    unsigned long* open_fds = BPF_CORE_READ(fdt, open_fds);
    words = max_fds / 64;
    if (words <= VX_FD_WORDS) ev->flags |= VX_F_FDS_ALL;
    if (words > VX_FD_WORDS) words = VX_FD_WORDS;
    for (__u32 i = 0; i < VX_FD_WORDS; i++) {
      if (i >= words) break;
      bpf_core_read(&ev->data[i * 8], 8, &open_fds[i]);
    }
  }
  ev->buf_len = words * 8;
  /* The program's name as the kernel copied it from the caller, after the bitmap. */
  const char* filename = BPF_CORE_READ(bprm, filename);
  long n = filename ? bpf_probe_read_kernel_str(&ev->data[VX_FD_WORDS * 8], VX_NAME_MAX, filename) : 0;
  if (n > 0) {
    ev->name_len = (__u32)n;
    ev->flags |= VX_F_NAME;
  }
  send(ev, VX_EVENT_HEADER + VX_FD_WORDS * 8 + ev->name_len, stamp, 0);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(vx_exit, struct task_struct* task) {
  __u32 tid = BPF_CORE_READ(task, pid);
  if (!bpf_map_lookup_elem(&traced, &tid)) return 0;
  bpf_map_delete_elem(&traced, &tid);
  __u32 stamp = 0;
  struct vx_event* ev = fresh_event(VX_EV_GONE, tid, BPF_CORE_READ(task, tgid), &stamp);
  if (!ev) return 0;
  send(ev, VX_EVENT_HEADER, stamp, 1);
  return 0;
}
