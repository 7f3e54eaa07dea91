// The cellMouse firmware library: two mouse ports that movement, button
// and wheel events fill and the data queries drain into guest records.
//
// Events come from the host's main thread and reads from guest threads, so
// the port state is kept under one lock.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/input/cellKb.h"

// Gathers host mouse events per port and hands them to the guest as 8-byte entries. The event
// functions go through event_port, which marks the port connected and updated, then add to running
// totals or change the button bits. cellMouseGetData and cellMouseGetDataList take those totals
// with take_entry, which resets them, so movement is reported once to whichever call reads first.
// State is copied out under s_lock, and guest memory is written after it is released.
#define PS3_HLE_LIBRARY "cellMouse"

namespace {

constexpr uint32_t k_ports = 2;
// Must stay a power of two, because ring indices are masked with k_ring - 1.
constexpr uint32_t k_ring = 8;
// A 12-byte head, two arrays of 127 16-bit words at 12 and 266, and 127 bytes from 520: 520 + 127
// = 647.
constexpr uint32_t k_info_bytes = 647;

struct mouse_entry {
    uint8_t update, buttons;
    int8_t x, y, wheel, tilt;
};

struct mouse_port {
    uint32_t connected;
    uint32_t tablet_mode;
    uint8_t buttons;
    // Totals since the last read, held wider than an entry's signed bytes so that several events
    // can add up before they are clamped.
    int32_t x, y, wheel;
    uint32_t updated;
    mouse_entry ring[k_ring];
    uint32_t ring_write;
    uint32_t ring_count;
};

std::mutex s_lock;
mouse_port s_mouse_ports[k_ports];
bool s_mouse_initialized;
uint32_t s_mouse_max_connect;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// Saturates instead of wrapping: 200 becomes 127, where a plain cast would turn it into a movement
// the other way.
int8_t clamp8(int32_t v) { return (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v); }

// The port an event may change, null before Init or above port 1. Caller
// holds s_lock.
mouse_port* event_port(uint32_t port) {
    if (port >= k_ports || !s_mouse_initialized) return nullptr;
    mouse_port* p = &s_mouse_ports[port];
    // Set before the caller applies its change, so the first event of whatever kind connects the
    // port, and an event that alters nothing still counts as an update.
    p->connected = 1;
    p->updated = 1;
    return p;
}

void write_entry(uint32_t ea, const mouse_entry& e) {
    vm_hle_write8(ea + 0, e.update);
    vm_hle_write8(ea + 1, e.buttons);
    vm_hle_write8(ea + 2, (uint8_t)e.x);
    vm_hle_write8(ea + 3, (uint8_t)e.y);
    vm_hle_write8(ea + 4, (uint8_t)e.wheel);
    // Bytes 5 to 7 are written as zero, so the 8-byte entry holds no stale guest data.
    for (uint32_t i = 5; i < 8; i++) vm_hle_write8(ea + i, 0);
}

// The checks GetData and GetDataList share. Caller holds s_lock.
uint32_t check_data(uint32_t port, uint32_t data, uint64_t bytes) {
    // Returns the bare result code, which the callers wrap with code(); they test it for non-zero,
    // so CELL_OK has to be zero.
    if (!s_mouse_initialized) return CELL_MOUSE_ERROR_UNINITIALIZED;
    if (data == 0 || port >= s_mouse_max_connect || !vm_host_range(data, bytes))
        return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    return CELL_OK;
}

// The current movement as an entry, which clears it. Caller holds s_lock.
mouse_entry take_entry(mouse_port& p) {
    // Movement past the byte range is not carried over: a total of 300 is reported as 127 and then
    // reset. The buttons are not cleared, since they describe what is held and not what changed.
    const mouse_entry e = {(uint8_t)(p.updated ? 1 : 0), p.buttons, clamp8(p.x), clamp8(p.y), clamp8(p.wheel), 0};
    p.x = p.y = p.wheel = 0;
    p.updated = 0;
    return e;
}

}  // namespace

void cellMouse_moveEvent(uint32_t port, int32_t dx, int32_t dy) {
    std::lock_guard<std::mutex> g(s_lock);
    if (mouse_port* p = event_port(port)) {
        p->x += dx;
        p->y += dy;
    }
}

void cellMouse_buttonEvent(uint32_t port, uint32_t mask, int32_t pressed) {
    std::lock_guard<std::mutex> g(s_lock);
    // The mask may name several buttons. Pressing 1 and then 2 gives 3, and releasing 1 leaves 2;
    // the cast keeps the low eight bits.
    if (mouse_port* p = event_port(port)) p->buttons = (uint8_t)(pressed ? p->buttons | mask : p->buttons & ~mask);
}

void cellMouse_wheelEvent(uint32_t port, int32_t delta) {
    std::lock_guard<std::mutex> g(s_lock);
    if (mouse_port* p = event_port(port)) p->wheel += delta;
}

uint64_t hle_cellMouse_moveEvent(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    cellMouse_moveEvent((uint32_t)r3, (int32_t)r4, (int32_t)r5);
    return CELL_OK;
}

uint64_t hle_cellMouse_buttonEvent(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    cellMouse_buttonEvent((uint32_t)r3, (uint32_t)r4, (int32_t)r5);
    return CELL_OK;
}

uint64_t hle_cellMouse_wheelEvent(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    cellMouse_wheelEvent((uint32_t)r3, (int32_t)r4);
    return CELL_OK;
}

uint64_t cellMouseInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t max_connect = (uint32_t)r3;
    printf("[cellMouse] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> g(s_lock);
    if (s_mouse_initialized) return code(CELL_MOUSE_ERROR_ALREADY_INITIALIZED);
    if (max_connect != 1 && max_connect != 2) return code(CELL_MOUSE_ERROR_INVALID_PARAMETER);
    // Leaves both ports disconnected until their first event, so a read before then returns a
    // zeroed entry and the no-device error.
    memset(s_mouse_ports, 0, sizeof s_mouse_ports);
    s_mouse_max_connect = max_connect;
    s_mouse_initialized = true;
    return CELL_OK;
}

uint64_t cellMouseEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellMouse] End()\n");
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_mouse_initialized) return code(CELL_MOUSE_ERROR_UNINITIALIZED);
    s_mouse_initialized = false;
    return CELL_OK;
}

uint64_t cellMouseGetData(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3, data = (uint32_t)r4;
    mouse_entry e = {};
    bool connected;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Checked before anything is taken, so a call with a bad address does not lose the pending
        // movement.
        if (const uint32_t c = check_data(port, data, 8)) return code(c);
        mouse_port& p = s_mouse_ports[port];
        connected = p.connected != 0;
        if (connected) e = take_entry(p);
    }
    write_entry(data, e);
    return connected ? CELL_OK : code(CELL_MOUSE_ERROR_NO_DEVICE);
}

uint64_t cellMouseGetDataList(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    const uint32_t port = (uint32_t)r3, data = (uint32_t)r4;
    mouse_entry list[k_ring];
    uint32_t count = 0;
    bool connected;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // One count word and eight entries: 4 + 8 * 8 = 68 bytes must be guest memory, however few
        // entries are returned.
        if (const uint32_t c = check_data(port, data, 4 + 8 * k_ring)) return code(c);
        mouse_port& p = s_mouse_ports[port];
        connected = p.connected != 0;
        if (connected) {
            // Pending movement becomes one ring entry. The ring is emptied further down, so a call
            // returns one entry when something happened since the last read and none otherwise.
            if (p.updated) {
                p.ring[p.ring_write & (k_ring - 1)] = take_entry(p);
                p.ring_write++;
                if (p.ring_count < k_ring) p.ring_count++;
            }
            count = p.ring_count;
            const uint32_t first = p.ring_write < k_ring ? 0 : p.ring_write - k_ring;
            for (uint32_t i = 0; i < count; i++) list[i] = p.ring[(first + i) & (k_ring - 1)];
            p.ring_write = 0;
            p.ring_count = 0;
        }
    }
    // The count is written even for a disconnected port, where it is 0 beside the no-device error;
    // entries past the count are left untouched.
    vm_hle_write32(data, count);
    for (uint32_t i = 0; i < count; i++) write_entry(data + 4 + i * 8, list[i]);
    return connected ? CELL_OK : code(CELL_MOUSE_ERROR_NO_DEVICE);
}

uint64_t cellMouseGetInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    uint32_t max_connect, now = 0;
    bool connected[k_ports];
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_mouse_initialized) return code(CELL_MOUSE_ERROR_UNINITIALIZED);
        if (info == 0 || !vm_host_range(info, k_info_bytes)) return code(CELL_MOUSE_ERROR_INVALID_PARAMETER);
        max_connect = s_mouse_max_connect;
        for (uint32_t p = 0; p < k_ports; p++) {
            connected[p] = s_mouse_ports[p].connected != 0;
            // A port above the limit is not counted, even if events have connected it.
            if (connected[p] && p < max_connect) now++;
        }
    }
    // Clears the record first, so the loop below has to fill in connected ports alone and the
    // remaining array slots read as zero.
    for (uint32_t i = 0; i < k_info_bytes; i++) vm_hle_write8(info + i, 0);
    vm_hle_write32(info + 0, max_connect);
    vm_hle_write32(info + 4, now);
    for (uint32_t p = 0; p < k_ports; p++) {
        if (!connected[p]) continue;
        vm_hle_write16(info + 12 + p * 2, 0x054C);
        vm_hle_write16(info + 266 + p * 2, 1);
        vm_hle_write8(info + 520 + p, 1);
    }
    return CELL_OK;
}

uint64_t cellMouseSetTabletMode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    const uint32_t port = (uint32_t)r3, mode = (uint32_t)r4;
    printf("[cellMouse] SetTabletMode(port=%u, mode=%u)\n", port, mode);
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_mouse_initialized) return code(CELL_MOUSE_ERROR_UNINITIALIZED);
    if (port > 1) return code(CELL_MOUSE_ERROR_INVALID_PARAMETER);
    s_mouse_ports[port].tablet_mode = mode;
    return CELL_OK;
}

uint64_t cellMouseClearBuf(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_mouse_initialized) return code(CELL_MOUSE_ERROR_UNINITIALIZED);
    if (port > 1) return code(CELL_MOUSE_ERROR_INVALID_PARAMETER);
    mouse_port& p = s_mouse_ports[port];
    // Drops unread movement, the update mark and the ring. Held buttons and the connection stay,
    // because they are current state and not buffered input.
    p.x = p.y = p.wheel = 0;
    p.updated = 0;
    p.ring_write = p.ring_count = 0;
    return CELL_OK;
}
