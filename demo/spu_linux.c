/* The spu road on Linux: the SPU program runs as a thread of a C model of
 * it (the product of the low words of its first two arguments), so the
 * road prints what the console prints. The echo thread's model answers each
 * inbound mailbox word at once with the event its port send queues; the
 * calculating thread's model computes with the SPU's single-precision rules
 * when its mailbox word arrives. */
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "spu_fw.h"

#define SPU_LX_GROUP 0x1000u
#define SPU_LX_THREAD 0x2000u

#define SPU_LX_QUEUE 1u

static uint32_t s_entry;
static uint64_t s_arg[2];
static int32_t s_exit_status;
static pthread_t s_thread;
static int s_started;

/* The echo thread (one started at another entry than the ELF's). */
static uint32_t s_groups, s_threads;
static uint32_t s_echo_thread, s_echo_port, s_echo_queue;
static int32_t s_echo_sum;
static spu_road_event_t s_events[8];
static uint32_t s_event_head, s_event_count;

static void* spu_model(void* unused) {
    (void)unused;
    int16_t a = (int16_t)(uint32_t)s_arg[0], b = (int16_t)(uint32_t)s_arg[1];
    s_exit_status = (int32_t)a * b;
    return 0;
}

/* The calculating thread (its image marked by a segment address of 1). */
#define SPU_LX_CALC_IMAGE 1u
static uint32_t s_calc_thread;
static uintptr_t s_calc_result_ea;
static int32_t s_calc_exit;

static float bits_float(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}
static uint32_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
/* A double result truncated to single precision as the SPU truncates (the
 * low 29 bits cleared, then converted exactly). */
static float spu_truncate(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    b &= ~(uint64_t)0x1FFFFFFF;
    memcpy(&d, &b, 8);
    return (float)d;
}

/* The program's data: x and y, quadword by quadword (spu/spu_calc.s). Every
 * sum below is exact in double precision, so truncating it is the SPU's
 * result. */
static void spu_calc_model(uint32_t n) {
    float acc[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4 * n && i < 16; i++) {
        float x = bits_float(0x3F800800u + 0x1800u * i), y = bits_float(0x3F801C00u + 0x1400u * i);
        acc[i % 4] = spu_truncate((double)x * y + acc[i % 4]);
    }
    float sum = spu_truncate((double)spu_truncate((double)acc[0] + acc[2]) + spu_truncate((double)acc[1] + acc[3]));
    uint32_t* out = (uint32_t*)s_calc_result_ea;
    uint32_t b = float_bits(sum);
    out[0] = b;
    out[1] = b >> 24 | (b >> 8 & 0xFF00u) | (b << 8 & 0xFF0000u) | b << 24;
    out[2] = n;
    out[3] = 0x43414C43u;
    s_calc_exit = (int32_t)n;
}

static uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

int32_t sys_spu_image_import(sys_spu_image_t* image, const void* elf, uint32_t type) {
    (void)type;
    const uint8_t* e = elf;
    if (e[0] != 0x7F || e[1] != 'E' || e[2] != 'L' || e[3] != 'F') return (int32_t)0x80010007u;
    image->type = 0;
    image->entry_point = be32(e + 24);
    image->segs = elf == demo_spu_calc_elf ? SPU_LX_CALC_IMAGE : 0;
    image->nsegs = 0;
    if (elf != demo_spu_calc_elf) s_entry = image->entry_point;
    return 0;
}

int32_t sys_spu_thread_group_create(uint32_t* group, uint32_t num, int32_t prio,
                                    sys_spu_thread_group_attribute_t* attr) {
    (void)num, (void)prio, (void)attr;
    *group = SPU_LX_GROUP + s_groups++;
    return 0;
}

int32_t sys_spu_thread_initialize(uint32_t* thread, uint32_t group, uint32_t index, sys_spu_image_t* image,
                                  void* attr, sys_spu_thread_argument_t* arg) {
    (void)group, (void)index, (void)attr;
    *thread = SPU_LX_THREAD + s_threads++;
    if (image->segs == SPU_LX_CALC_IMAGE) {
        s_calc_thread = *thread;
        s_calc_result_ea = (uintptr_t)arg->arg1;
        return 0;
    }
    if (image->entry_point != s_entry) {
        s_echo_thread = *thread;
        s_echo_sum = 0;
        return 0;
    }
    s_arg[0] = arg->arg1;
    s_arg[1] = arg->arg2;
    return 0;
}

int32_t sys_spu_thread_group_start(uint32_t group) {
    if (group != SPU_LX_GROUP) return 0;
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
    *status = thread == s_calc_thread ? s_calc_exit : thread == s_echo_thread ? s_echo_sum : s_exit_status;
    return 0;
}

int32_t sys_event_queue_create(uint32_t* queue, sys_event_queue_attribute_t* attr, uint64_t key, int32_t size) {
    (void)attr, (void)key, (void)size;
    *queue = SPU_LX_QUEUE;
    s_event_head = s_event_count = 0;
    return 0;
}

int32_t sys_event_queue_destroy(uint32_t queue, int32_t mode) { return (void)queue, (void)mode, 0; }

int32_t sys_spu_thread_connect_event(uint32_t thread, uint32_t queue, uint32_t type, uint8_t port) {
    (void)type;
    if (thread == s_echo_thread) {
        s_echo_queue = queue;
        s_echo_port = port;
    }
    return 0;
}

int32_t sys_spu_thread_write_spu_mb(uint32_t thread, uint32_t value) {
    if (thread == s_calc_thread) {
        spu_calc_model(value);
        return 0;
    }
    if (thread != s_echo_thread || s_echo_queue != SPU_LX_QUEUE || s_event_count == 8) return 0;
    int32_t square = (int32_t)(int16_t)value * (int16_t)value;
    s_echo_sum += square;
    spu_road_event_t* ev = &s_events[(s_event_head + s_event_count++) % 8];
    ev->source = SYS_SPU_THREAD_EVENT_USER_KEY;
    ev->data1 = thread;
    ev->data2 = (uint64_t)s_echo_port << 32;
    ev->data3 = (uint32_t)square;
    return 0;
}

int32_t spu_road_event_queue_receive(uint32_t queue, spu_road_event_t* event, uint64_t timeout_us) {
    (void)timeout_us;
    if (queue != SPU_LX_QUEUE) return (int32_t)0x80010005u;
    if (s_event_count == 0) return (int32_t)0x8001000Bu;
    *event = s_events[s_event_head];
    s_event_head = (s_event_head + 1) % 8;
    s_event_count--;
    return 0;
}

int32_t sys_spu_thread_group_destroy(uint32_t group) { return (void)group, 0; }
