/* Loading the capture's BPF programs through a loader program that runs in the kernel:
 * the kernel places the programs' fields and finds their tracepoints in the types it
 * already holds, where a loader here would first read and search all of them (6 MB).
 * In C, as the generated loader is; the rest of the capture calls it through this. */
#ifndef VIGILUX_CAPTURE_LOADER_H
#define VIGILUX_CAPTURE_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vx_programs;

struct vx_load_settings {
  uint32_t cpus;       /* one event slot for each */
  uint64_t wake_bytes; /* unread bytes at which the reader is woken for more than an urgent event */
  uint8_t count_compat;
  uint8_t skip_untraced;
  char* log;           /* the verifier's account of a refusal, when not null */
  uint32_t log_size;
};

enum vx_map { VX_MAP_EVENTS, VX_MAP_TRACED, VX_MAP_PLAN64, VX_MAP_PLAN32, VX_MAP_STATS };

/* The loaded programs and their maps, not yet attached; null with *error (a negative
 * errno) when they cannot be loaded. */
struct vx_programs* vx_programs_load(const struct vx_load_settings* settings, int* error);

/* Gives the programs the ring buffer their events go to, made by the caller (a
 * BPF_MAP_TYPE_RINGBUF of the size wanted): 0, and the programs own it from then on, or a
 * negative errno, and it is still the caller's. Done before they are attached, or what
 * they see before has nowhere to go. */
int vx_programs_take_ring(struct vx_programs* programs, int ring);

/* Attaches every program: 0, or a negative errno. */
int vx_programs_attach(struct vx_programs* programs);

int vx_programs_map(const struct vx_programs* programs, enum vx_map map);

/* Every descriptor that holds one of the kernel's objects (programs, maps, links), at
 * most `most` of them into `fds`; how many there are. */
size_t vx_programs_held(const struct vx_programs* programs, int* fds, size_t most);

/* Detaches and closes everything. */
void vx_programs_free(struct vx_programs* programs);

#ifdef __cplusplus
}
#endif

#endif
