// The guest runner: from the runner's command line to a running guest.
#pragma once

#include <cstdint>

// The whole boot and run, on the thread that becomes the guest's main PPU
// thread: 0 after a normal end (or the code given to sys_process_exit), 1 on a
// failure after the arguments were accepted, 2 for a usage error.
int telvoro_ios_run_guest(int argc, char** argv);

// True when the bytes of the title id occur anywhere in the file.
bool elf_has_title_id(const char* path, const char* title_id);

// Stops the movie bridge, audio and the Metal backend, in that order.
void shutdown_subsystems(void);

// The game path of the command line, or null when none (or an empty one)
// results. The pointer is into argv.
const char* runner_game_path(int argc, char** argv);

// The VFS root derived from the executable's path when PS3_VFS_ROOT is unset:
// backslashes become slashes and three trailing components are cut.
// Writes at most out_size bytes including the NUL.
void runner_vfs_root_from_path(const char* exe_path, char* out, uint32_t out_size);

// The VFS root in force (starts as ".").
extern const char* ppu_vfs_root;

// The host-to-guest call hook; null until the runner sets it.
typedef uint64_t (*ps3_guest_caller_fn)(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
extern ps3_guest_caller_fn g_ps3_guest_caller;
uint64_t harness_guest_caller(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                              uint64_t a6, uint64_t a7, uint64_t a8);

// Test seam: when set, called with the name of each registration step of the
// boot, just before it runs.
extern void (*g_runner_trace)(const char* step);
