/* What the kernel side of the BPF capture passes to VIGILUX: one layout, read by the BPF
 * programs (C) and by the reader (C++). Plain fixed-width fields only. */
#ifndef VIGILUX_CAPTURE_EVENTS_H
#define VIGILUX_CAPTURE_EVENTS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* Highest system-call number (plus one) the per-number plan covers, for each ABI. */
#define VX_CALL_NUMBERS 512

/* The event kinds. */
#define VX_EV_ENTER 1 /* a call at its entry: arguments and names */
#define VX_EV_EXIT 2  /* a call at its exit: arguments, result and what the result points at */
#define VX_EV_FORK 3  /* a new thread or process of the traced tree */
#define VX_EV_EXEC 4  /* a traced process ran a new program */
#define VX_EV_GONE 5  /* a traced thread ended */
#define VX_EV_URING 6 /* a traced thread asked to set up io_uring or Linux AIO (nr says which): the result
                       * says how it went */

/* Event flags. */
#define VX_F_COMPAT 0x1       /* a 32-bit call (int $0x80): its own numbers */
#define VX_F_NAME 0x2         /* the name was copied */
#define VX_F_DIR 0x4          /* the directory was resolved */
#define VX_F_WORD 0x8         /* word holds the 8 bytes at the word argument */
#define VX_F_BUFFER 0x10      /* the buffer was copied */
#define VX_F_RESULT_DIR 0x20  /* the descriptor the call returned is a directory */
#define VX_F_SHARE_FILES 0x40 /* fork: the child shares the parent's descriptor table */
#define VX_F_FDS_ALL 0x80     /* exec: the bitmap covers every descriptor the process has */
#define VX_F_CUT 0x200        /* a name or buffer was longer than the event holds */
#define VX_F_RESULT_PATH 0x400 /* the path of the returned descriptor takes the buffer's place */
#define VX_F_RESULT_NO_PATH 0x800 /* the returned descriptor is no file of a file system */
#define VX_F_FD_EXISTS 0x1000 /* shifted by i: the descriptor in args[i] (i < 3) is open */
#define VX_F_FD_CHANNEL 0x8000 /* shifted by i: ... and is a pipe, FIFO, socket or inode of no file system */
#define VX_F_RESULT_REGULAR 0x40000 /* the descriptor the call returned is a regular file */

#define VX_NAME_MAX 1024
#define VX_DIR_MAX 4096
#define VX_BUFFER_MAX 65536
#define VX_NAMES_AREA 16384 /* room for the name and two paths: a power of two */
#define VX_COMPONENT_MAX 256
#define VX_DIR_LEVELS 64
#define VX_FD_WORDS 16
#define VX_SELECTORS 8

/* How the length of the copied buffer is found. */
#define VX_BUF_NONE 0
#define VX_BUF_IOVEC 1  /* an iovec array: its element size times the count in the next argument */
#define VX_BUF_RESULT 2 /* at the exit: as many bytes as the call returned (getdents64) */

/* What the BPF programs do for one system-call number, filled in by the loader from the
 * table of traced calls. Argument indexes are 0..5, or -1 for none. */
struct vx_plan {
  __u8 traced;    /* 0: the call is let through unseen */
  __u8 at_enter;  /* an event at the entry */
  __u8 at_exit;   /* an event at the exit (the arguments are read again there) */
  __s8 name_arg;  /* a zero-terminated name to copy */
  __s8 dirfd_arg; /* the directory descriptor a relative (or empty) name is taken from */
  __u8 resolve_dirfd; /* the path of dirfd_arg is wanted whatever the name */
  __s8 word_arg;  /* a pointer to 8 bytes to copy (open_how flags, a lock's type) */
  __s8 buf_arg;   /* a buffer to copy, its length found as buf_kind says */
  __u8 buf_kind;
  __u8 result_fd; /* at the exit, whether the returned descriptor is a directory */
  __s8 selector_arg; /* followed only with one of the selector values in this argument */
  __u8 selector_count;
  __u8 fd_args; /* bit i: args[i] is a descriptor whether open is told (i < 3) */
  __u8 pad[3];
  __s64 selectors[VX_SELECTORS];
};

/* Counters kept in the kernel. */
#define VX_STAT_LOST 0       /* events the ring buffer could not take */
#define VX_STAT_UNFOLLOWED 1 /* new threads the table of traced threads could not take */
#define VX_STAT_URING 2      /* io_uring and Linux AIO set-ups seen */
#define VX_STAT_COMPAT 3     /* 32-bit calls of the table's kinds with no row to translate them */
#define VX_STAT_CLASHED 4    /* events whose CPU slot another program took while they were made */
#define VX_STATS 5

/* An event: the fixed part, then the copied name (name_len bytes with its zero), the
 * directory's components leaf first, each with its zero (dir_len bytes), and the copied
 * buffer (buf_len bytes), one after the other. An exec's event holds the open-descriptor
 * bitmap (buf_len bytes of VX_FD_WORDS * 8), then the program's name as the kernel was
 * given it (name_len bytes with its zero, VX_F_NAME). */
struct vx_event {
  __u32 kind;
  __u32 tid;
  __u32 tgid;
  __u32 flags;
  __s64 nr;
  __u64 args[6]; /* fork: child tid, child tgid; exec: former tid */
  __s64 result;
  __u64 word;
  __u32 name_len;
  __u32 dir_len;
  __u32 buf_len;
  __u32 stamp; /* who is making the event in its CPU's slot (see send) */
  __u8 data[VX_NAMES_AREA + VX_BUFFER_MAX];
};

#define VX_EVENT_HEADER ((unsigned long)&((struct vx_event*)0)->data)

#endif
