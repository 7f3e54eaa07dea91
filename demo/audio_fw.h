/* The audio road's calls: the cellAudio firmware library and the kernel's
 * event-queue receive, in the platform's shapes. */
#ifndef DEMO_AUDIO_FW_H
#define DEMO_AUDIO_FW_H

#include <stdint.h>

#define AUDIO_NOT_SERVED ((int32_t)0x80010003)

/* What cellAudioPortOpen reads: channels, blocks, attributes, level. */
typedef struct {
    uint64_t channels;
    uint64_t blocks;
    uint64_t attributes;
    float level;
    uint32_t pad;
} CellAudioPortParam;

/* What cellAudioGetPortConfig writes (32 bytes). */
typedef struct {
    uint32_t read_index_addr;
    uint32_t status;
    uint64_t channels;
    uint64_t blocks;
    uint32_t ring_size;
    uint32_t ring_addr;
} CellAudioPortConfig;

/* One lv2 event: source and three data words. */
typedef struct {
    uint64_t source, data1, data2, data3;
} sys_event_t;

/* cellAudio */
int32_t cellAudioInit(void);
int32_t cellAudioQuit(void);
int32_t cellAudioPortOpen(const CellAudioPortParam* param, uint32_t* port);
int32_t cellAudioPortStart(uint32_t port);
int32_t cellAudioPortStop(uint32_t port);
int32_t cellAudioPortClose(uint32_t port);
int32_t cellAudioGetPortConfig(uint32_t port, CellAudioPortConfig* config);
/* The read count at which ring block `block` is next consumed. */
int32_t cellAudioGetPortBlockTag(uint32_t port, uint64_t block, uint64_t* tag);
int32_t cellAudioCreateNotifyEventQueue(uint32_t* queue, uint64_t* key);

/* lv2 system calls */
int32_t sys_event_queue_receive(uint32_t queue, sys_event_t* event, uint64_t timeout_us); /* 130 */

#endif
