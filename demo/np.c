/* The np road: the NP manager tells who the player is and whether the
 * online service is up; a manager callback registered while it is up gets
 * one event, inside the game's own callback check. */
#include <stdint.h>

#include "demo.h"
#include "np_fw.h"

static sys_ppu_entry_t s_np_entry;
static uint8_t s_pool[4096];
static volatile int32_t s_events[4];
static volatile uint32_t s_event_count;
static volatile uint32_t s_in_check;
static volatile uint32_t s_outside; /* events that came outside the check */

void demo_np_event(int32_t event, int32_t result, uint64_t arg) {
    (void)result, (void)arg;
    if (s_event_count < 4) s_events[s_event_count] = event;
    s_event_count++;
    if (!s_in_check) s_outside++;
}

/* "none", or the events' numbers separated by spaces. */
static void event_text(char* text, uint32_t size) {
    uint32_t at = 0;
    const char* none = "none";
    if (!s_event_count)
        while (*none && at + 1 < size) text[at++] = *none++;
    for (uint32_t i = 0; i < s_event_count && i < 4; i++) {
        char digits[12];
        uint32_t n = 0, v = (uint32_t)s_events[i];
        do digits[n++] = (char)('0' + v % 10), v /= 10;
        while (v && n < sizeof digits);
        if (i && at + 1 < size) text[at++] = ' ';
        while (n && at + 1 < size) text[at++] = digits[--n];
    }
    text[at] = 0;
}

int demo_np(void) {
    int32_t r = sceNpInit(sizeof s_pool, s_pool);
    if (r == DEMO_NP_NOT_SERVED) {
        out("[demo] np: no NP manager here");
        return 1;
    }
    DEMO_ENTRY(&s_np_entry, demo_np_event);
    r |= sceNpManagerRegisterCallback(&s_np_entry, 0);
    int32_t status = 0;
    r |= sceNpManagerGetStatus(&status);
    SceNpOnlineId id;
    for (uint32_t i = 0; i < sizeof id; i++) ((char*)&id)[i] = 'x';
    r |= sceNpManagerGetOnlineId(&id);
    s_in_check = 1;
    r |= np_check_callback();
    s_in_check = 0;
    char events[48];
    event_text(events, sizeof events);
    out("[demo] np: status %d, online id %s, manager events: %s", status, id.term ? "(unterminated)" : id.data,
        events);
    const int online = status == SCE_NP_MANAGER_STATUS_ONLINE;
    const int events_ok = online ? s_event_count == 1 && s_events[0] == 3 : s_event_count == 0;
    return r == 0 && (online || status == SCE_NP_MANAGER_STATUS_OFFLINE) && events_ok && s_outside == 0;
}
