/* The audio road on Linux: no audio hardware to stand in for, so the
 * library is not served. */
#include "audio_fw.h"

/* Every function here returns AUDIO_NOT_SERVED and does nothing else. demo_audio compares the
   result of cellAudioInit with that value and returns 1 at once, so it reaches none of the other
   calls, which still have to exist for it to link. */
int32_t cellAudioInit(void) { return AUDIO_NOT_SERVED; }
int32_t cellAudioQuit(void) { return AUDIO_NOT_SERVED; }
int32_t cellAudioPortOpen(const CellAudioPortParam* param, uint32_t* port) {
    (void)param, (void)port;
    return AUDIO_NOT_SERVED;
}
int32_t cellAudioPortStart(uint32_t port) { return (void)port, AUDIO_NOT_SERVED; }
int32_t cellAudioPortStop(uint32_t port) { return (void)port, AUDIO_NOT_SERVED; }
int32_t cellAudioPortClose(uint32_t port) { return (void)port, AUDIO_NOT_SERVED; }
int32_t cellAudioGetPortConfig(uint32_t port, CellAudioPortConfig* config) {
    (void)port, (void)config;
    /* The config stays unwritten, so a caller must check the result before using ring_addr or
       read_index_addr. */
    return AUDIO_NOT_SERVED;
}
int32_t cellAudioGetPortBlockTag(uint32_t port, uint64_t block, uint64_t* tag) {
    (void)port, (void)block, (void)tag;
    return AUDIO_NOT_SERVED;
}
int32_t cellAudioCreateNotifyEventQueue(uint32_t* queue, uint64_t* key) {
    (void)queue, (void)key;
    return AUDIO_NOT_SERVED;
}
int32_t sys_event_queue_receive(uint32_t queue, sys_event_t* event, uint64_t timeout_us) {
    (void)queue, (void)event, (void)timeout_us;
    return AUDIO_NOT_SERVED;
}
