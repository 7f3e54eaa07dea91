/* The modules road: the demo loads, queries and unloads a module, asks the
 * on-screen keyboard for the player's name into a buffer of 16 characters,
 * and makes two blocks in a small heap over its own buffer. The Linux build
 * has none of these services: there each part prints nothing and checks
 * nothing. */
#include <stdint.h>

#include "demo.h"
#include "modules_fw.h"

#define OSK_LIMIT 16
#define OSK_GUARD 0xEEEEu
#define HEAP_SIZE 1000

static int sysmodule(void) {
    int32_t rc = cellSysmoduleLoadModule(CELL_SYSMODULE_RTC);
    if (rc == DEMO_NOT_HERE) return 1;
    int32_t loaded = cellSysmoduleIsLoaded(CELL_SYSMODULE_RTC);
    int32_t unloaded = cellSysmoduleUnloadModule(CELL_SYSMODULE_RTC);
    int32_t after = cellSysmoduleIsLoaded(CELL_SYSMODULE_RTC);
    out("[demo] sysmodule: 0x%04X loaded 0x%08X, after unload 0x%08X", CELL_SYSMODULE_RTC, (uint32_t)loaded,
        (uint32_t)after);
    return rc == 0 && loaded == 0 && unloaded == 0 && after == CELL_SYSMODULE_ERROR_UNLOADED;
}

static const uint16_t k_prompt[] = {'Y', 'o', 'u', 'r', ' ', 'n', 'a', 'm', 'e', '?', 0};
static const uint16_t k_initial[] = {'H', 'e', 'r', 'o', 0};

static int osk(void) {
    if (cellOskDialogInit() == DEMO_NOT_HERE) return 1;
    /* The limit, the terminator, and guard units the answer must not reach. */
    static uint16_t name[OSK_LIMIT + 1 + 4];
    for (uint32_t i = 0; i < sizeof name / sizeof name[0]; i++) name[i] = OSK_GUARD;
    static CellOskDialogInputFieldInfo field;
    field.message = (uint32_t)(uintptr_t)k_prompt;
    field.init_text = (uint32_t)(uintptr_t)k_initial;
    field.limit_length = OSK_LIMIT;
    static CellOskDialogCallbackReturnParam answer;
    answer.result = -1;
    answer.num_chars = -1;
    answer.result_string = (uint32_t)(uintptr_t)name;
    int ok = cellOskDialogLoadAsync(0, 0, &field) == 0;
    ok &= cellOskDialogUnloadAsync(&answer) == 0;
    ok &= cellOskDialogEnd() == 0;
    uint32_t n = answer.num_chars >= 0 && answer.num_chars <= OSK_LIMIT ? (uint32_t)answer.num_chars : 0;
    char text[OSK_LIMIT + 1];
    for (uint32_t i = 0; i < n; i++) text[i] = name[i] < 128 ? (char)name[i] : '?';
    text[n] = '\0';
    out("[demo] osk: player name '%s' (%d characters)", text, answer.num_chars);
    ok &= answer.result == 0 && n > 0 && (uint32_t)answer.num_chars == n && name[n] == 0;
    for (uint32_t i = OSK_LIMIT + 1; i < sizeof name / sizeof name[0]; i++) ok &= name[i] == OSK_GUARD;
    return ok;
}

static uint8_t s_heap[HEAP_SIZE] __attribute__((aligned(16)));

static int sheap(void) {
    static CellSheapDesc desc;
    desc.base = (uint32_t)(uintptr_t)s_heap;
    desc.size = HEAP_SIZE;
    desc.align = 16;
    uint32_t heap = 0;
    if (cellSheapInitialize(&desc, &heap) == DEMO_NOT_HERE) return 1;
    uint32_t a = cellSheapAllocate(heap, 10);
    uint32_t b = cellSheapAllocate(heap, 10);
    uint32_t max = 0;
    int ok = cellSheapQueryMax(heap, &max) == 0;
    out("[demo] sheap: blocks at +%u and +%u, query max %u", a - desc.base, b - desc.base, max);
    ok &= a == desc.base && b == desc.base + 16 && max == HEAP_SIZE - 32;
    ok &= cellSheapFree(heap, a) == 0 && cellSheapFree(heap, b) == 0;
    ok &= cellSheapFinalize(heap) == 0;
    return ok;
}

int demo_modules(void) {
    int ok = sysmodule();
    ok &= osk();
    ok &= sheap();
    return ok;
}
