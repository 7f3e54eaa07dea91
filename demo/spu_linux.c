/* The spu road on Linux: the SPU program runs as a thread of a C model of
 * it (the product of the low words of its first two arguments), so the
 * road prints what the console prints. */
#include <pthread.h>
#include <stdint.h>

#include "spu_fw.h"

#define SPU_LX_GROUP 0x1000u
#define SPU_LX_THREAD 0x2000u

static uint32_t s_entry;
static uint64_t s_arg[2];
static int32_t s_exit_status;
static pthread_t s_thread;
static int s_started;

static void* spu_model(void* unused) {
    (void)unused;
    int16_t a = (int16_t)(uint32_t)s_arg[0], b = (int16_t)(uint32_t)s_arg[1];
    s_exit_status = (int32_t)a * b;
    return 0;
}

static uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

int32_t sys_spu_image_import(sys_spu_image_t* image, const void* elf, uint32_t type) {
    (void)type;
    const uint8_t* e = elf;
    if (e[0] != 0x7F || e[1] != 'E' || e[2] != 'L' || e[3] != 'F') return (int32_t)0x80010007u;
    s_entry = be32(e + 24);
    image->type = 0;
    image->entry_point = s_entry;
    image->segs = 0;
    image->nsegs = 0;
    return 0;
}

int32_t sys_spu_thread_group_create(uint32_t* group, uint32_t num, int32_t prio,
                                    sys_spu_thread_group_attribute_t* attr) {
    (void)num, (void)prio, (void)attr;
    *group = SPU_LX_GROUP;
    return 0;
}

int32_t sys_spu_thread_initialize(uint32_t* thread, uint32_t group, uint32_t index, sys_spu_image_t* image,
                                  void* attr, sys_spu_thread_argument_t* arg) {
    (void)group, (void)index, (void)image, (void)attr;
    s_arg[0] = arg->arg1;
    s_arg[1] = arg->arg2;
    *thread = SPU_LX_THREAD;
    return 0;
}

int32_t sys_spu_thread_group_start(uint32_t group) {
    (void)group;
    s_started = pthread_create(&s_thread, 0, spu_model, 0) == 0;
    return s_started ? 0 : (int32_t)0x80010004u;
}

int32_t sys_spu_thread_group_join(uint32_t group, uint32_t* cause, uint32_t* status) {
    (void)group;
    if (s_started) pthread_join(s_thread, 0);
    s_started = 0;
    *cause = 2;
    *status = 0;
    return 0;
}

int32_t sys_spu_thread_get_exit_status(uint32_t thread, int32_t* status) {
    (void)thread;
    *status = s_exit_status;
    return 0;
}

int32_t sys_spu_thread_group_destroy(uint32_t group) { return (void)group, 0; }
