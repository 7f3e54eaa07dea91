/* The firmware and kernel calls the demo makes, in the platform's shapes.
 *
 * On the console build the firmware functions are the import stubs of
 * crt0.S and the kernel calls are its system-call wrappers; the Linux build
 * serves the same calls from linux_shim.c. Records the firmware reads or
 * writes are laid out as the platform lays them out: 32-bit fields,
 * big-endian (both builds are big-endian PowerPC). */
#ifndef DEMO_FW_H
#define DEMO_FW_H

#include <stdint.h>

/* Lightweight mutex: the record lives in the caller's memory. */
typedef struct {
    uint32_t owner, waiter, attribute, recursion, sleep_queue, pad;
} sys_lwmutex_t;

typedef struct {
    uint32_t protocol;
    uint32_t recursive;
    char name[8];
} sys_lwmutex_attribute_t;

#define SYS_SYNC_FIFO 1u
#define SYS_SYNC_PRIORITY 2u
#define SYS_SYNC_RECURSIVE 0x10u
#define SYS_SYNC_NOT_RECURSIVE 0x20u

/* A function descriptor in the platform's form: 32-bit code address, then
 * 32-bit TOC. Thread entries are given as the address of one. */
typedef struct {
    uint32_t code;
    uint32_t toc;
} sys_ppu_entry_t;

#define SYS_PPU_THREAD_CREATE_JOINABLE 1u

/* sysPrxForUser */
int32_t sys_lwmutex_create(sys_lwmutex_t* mutex, const sys_lwmutex_attribute_t* attr);
int32_t sys_lwmutex_destroy(sys_lwmutex_t* mutex);
int32_t sys_lwmutex_lock(sys_lwmutex_t* mutex, uint64_t timeout_us);
int32_t sys_lwmutex_unlock(sys_lwmutex_t* mutex);
int32_t sys_ppu_thread_create(uint64_t* id, const sys_ppu_entry_t* entry, uint64_t arg, int32_t priority,
                              uint32_t stack_size, uint64_t flags, const char* name);
/* Ends the calling thread with the status; the guest thread does not come
 * back while the kernel can unwind it. */
void sys_ppu_thread_exit(uint64_t status);
int32_t sys_ppu_thread_get_id(uint64_t* id);
uint64_t sys_time_get_system_time(void);
uint32_t _sys_heap_create_heap(const void* start, uint32_t size, uint32_t flags, uint32_t arg);
int32_t _sys_heap_delete_heap(uint32_t heap);
void* _sys_heap_malloc(uint32_t heap, uint32_t size);
void* _sys_heap_memalign(uint32_t heap, uint32_t align, uint32_t size);
int32_t _sys_heap_free(uint32_t heap, void* block);

/* cellGame: what the game was booted from and where its content lives. */
typedef struct {
    int32_t hdd_free_kb;
    int32_t size_kb;
    int32_t sys_size_kb;
} CellGameContentSize;

#define CELL_GAME_PARAMID_TITLE 0
int32_t cellGameBootCheck(uint32_t* type, uint32_t* attributes, CellGameContentSize* size, char* dir_name);
int32_t cellGameContentPermit(char* content_path, char* usrdir_path);
int32_t cellGameGetParamString(int32_t id, char* buf, uint32_t bufsize);

/* lv2 system calls */
int32_t sys_ppu_thread_join(uint64_t id, uint64_t* status); /* 44 */
int32_t sys_timer_usleep(uint64_t us);                      /* 141 */
int32_t sys_tty_write(uint32_t channel, const void* buf, uint32_t len, uint32_t* written); /* 403 */

#endif
