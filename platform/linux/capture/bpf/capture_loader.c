/*
 * Opens the generated skeleton, fills in its settings, has the kernel load it, and hands out the
 * resulting descriptors. The calls run in order: load, take the ring, attach, with the map size
 * and read-only data set before the load that uses them. The skeleton is owned from the start, the
 * ring only once it sits in the outer map. With VX_SKEL_TAKES_MAPPING_SIZES defined, macros placed
 * ahead of the generated header adapt its calls to the helpers.
 */
#include "capture_loader.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <bpf/skel_internal.h>

#ifdef VX_SKEL_TAKES_MAPPING_SIZES
/* This libbpf's helpers take the size of a map's mapping, where a newer bpftool's
 * loader gives a value's size and the number of values: the mapping is those, in whole
 * pages. The calls of either form are taken. */
static size_t vx_mapping_size(size_t value_size, size_t count) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t bytes = value_size * count;
  /* Rounds up to whole pages: with 4096-byte pages, 8 values of 600 bytes are 4800 bytes, and 8895
     / 4096 * 4096 gives 8192. */
  return (bytes + page - 1) / page * page;
}
/* Yields its sixth argument, so the number of arguments ahead of the candidates picks one: three
   to skel_prep_map_data put vx_prep_3 sixth, four put vx_prep_4 there. */
#define VX_FOURTH(a, b, c, d, e, name, ...) name
/* The parentheses around the helper's name keep the macro of the same name from expanding, so the
   function itself is called. */
#define vx_prep_3(val, mapping, size) (skel_prep_map_data)(val, mapping, size)
#define vx_prep_4(val, value_size, count, size) (skel_prep_map_data)(val, vx_mapping_size(value_size, count), size)
#define skel_prep_map_data(...) VX_FOURTH(__VA_ARGS__, vx_bad, vx_prep_4, vx_prep_3, vx_bad, vx_bad)(__VA_ARGS__)
#define vx_final_4(init, mapping, flags, fd) (skel_finalize_map_data)(init, mapping, flags, fd)
#define vx_final_5(init, value_size, count, flags, fd) \
  (skel_finalize_map_data)(init, vx_mapping_size(value_size, count), flags, fd)
#define skel_finalize_map_data(...) VX_FOURTH(__VA_ARGS__, vx_final_5, vx_final_4, vx_bad, vx_bad, vx_bad)(__VA_ARGS__)
#define vx_free_3(p, addr, mapping) (skel_free_map_data)(p, addr, mapping)
#define vx_free_4(p, addr, value_size, count) (skel_free_map_data)(p, addr, vx_mapping_size(value_size, count))
#define skel_free_map_data(...) VX_FOURTH(__VA_ARGS__, vx_bad, vx_free_4, vx_free_3, vx_bad, vx_bad)(__VA_ARGS__)
#endif

#include "capture.lskel.h"

/* The ring buffer is VIGILUX's own (see vx_programs_take_ring), the rest the skeleton's. */
struct vx_programs {
  struct capture_bpf* skeleton;
  int ring;
};

struct vx_programs* vx_programs_load(const struct vx_load_settings* settings, int* error) {
  struct vx_programs* programs = calloc(1, sizeof *programs);
  struct capture_bpf* skel = programs ? capture_bpf__open() : NULL;
  /* A failed allocation and a failed open both end here; free accepts the null of the first. */
  if (!skel) {
    free(programs);
    *error = -ENOMEM;
    return NULL;
  }
  programs->skeleton = skel;
  /* The 0 left by calloc is a valid descriptor number, which vx_programs_free would close. */
  programs->ring = -1;
  skel->maps.scratch.max_entries = settings->cpus;
  skel->rodata->wake_bytes = settings->wake_bytes;
  skel->rodata->count_compat = settings->count_compat;
  skel->rodata->skip_untraced = settings->skip_untraced;
  if (settings->log) {
    skel->ctx.log_level = 1;
    skel->ctx.log_buf = (uint64_t)(uintptr_t)settings->log;
    skel->ctx.log_size = settings->log_size;
  }
  int err = capture_bpf__load(skel);
  if (err) {
    *error = err < 0 ? err : -EINVAL;
    vx_programs_free(programs);
    return NULL;
  }
  return programs;
}

int vx_programs_take_ring(struct vx_programs* programs, int ring) {
  const uint32_t first = 0;
  int err = skel_map_update_elem(programs->skeleton->maps.rings.map_fd, &first, &ring, 0);
  if (err) return err;
  /* Recorded only after the update succeeded: on failure vx_programs_free must not close a
     descriptor the caller still owns. */
  programs->ring = ring;
  return 0;
}

int vx_programs_attach(struct vx_programs* programs) { return capture_bpf__attach(programs->skeleton); }

int vx_programs_map(const struct vx_programs* programs, enum vx_map map) {
  const struct capture_bpf* skel = programs->skeleton;
  switch (map) {
    case VX_MAP_EVENTS: return programs->ring;
    case VX_MAP_TRACED: return skel->maps.traced.map_fd;
    case VX_MAP_PLAN64: return skel->maps.plan64.map_fd;
    case VX_MAP_PLAN32: return skel->maps.plan32.map_fd;
    case VX_MAP_STATS: return skel->maps.stats.map_fd;
  }
  return -1;
}

size_t vx_programs_held(const struct vx_programs* programs, int* fds, size_t most) {
  const struct capture_bpf* skel = programs->skeleton;
  const int all[] = {
      programs->ring,                 skel->maps.rings.map_fd,       skel->maps.traced.map_fd,
      skel->maps.plan64.map_fd,       skel->maps.plan32.map_fd,      skel->maps.scratch.map_fd,
      skel->maps.stats.map_fd,        skel->maps.last_inode.map_fd,  skel->maps.rodata.map_fd,
      skel->progs.vx_sys_enter.prog_fd, skel->progs.vx_sys_exit.prog_fd, skel->progs.vx_fork.prog_fd,
      skel->progs.vx_exec.prog_fd,    skel->progs.vx_exit.prog_fd,   skel->links.vx_sys_enter_fd,
      skel->links.vx_sys_exit_fd,     skel->links.vx_fork_fd,        skel->links.vx_exec_fd,
      skel->links.vx_exit_fd,
  };
  size_t n = 0;
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
    if (all[i] <= 0) continue; /* the skeleton's mark of one not made */
    /* Counting goes on past `most`: with all 19 made and room for 10, ten are stored and 19 is
       returned. */
    if (n < most) fds[n] = all[i];
    ++n;
  }
  return n;
}

void vx_programs_free(struct vx_programs* programs) {
  if (!programs) return;
  capture_bpf__destroy(programs->skeleton);
  if (programs->ring >= 0) close(programs->ring);
  free(programs);
}
