// The cellKb firmware library: two keyboard ports that key events fill and
// cellKbGetData drains into the guest's CellKbData.
//
// Events come from the host's main thread and reads from guest threads, so
// the port state is kept under one lock.
#include "runtime/hle/input/cellKb.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Turns host key events into the guest's keyboard records. cellKb_keyEvent updates a port's
// held-key table, modifier bits and, in read mode 1, its press queue; cellKbGetData copies either
// the queue or the held keys into locals under s_lock and writes guest memory after releasing it.
// Raw key codes are stored and translated to characters when read. Events before cellKbInit are
// dropped, and cellKbInit clears both ports.
#define PS3_HLE_LIBRARY "cellKb"

namespace {

constexpr uint32_t k_ports = 2;
// Also the number of 16-bit key slots in the guest's record, which with its 12-byte head takes 12
// + 2 * 62 = 136 bytes.
constexpr int32_t k_queue = 62;

struct kb_port {
    uint32_t connected;
    uint32_t read_mode;  // 0 held keys, 1 packet queue
    uint32_t code_type;  // 0 raw codes, 1 characters
    // One bit for each modifier key code, 224 in bit 0 up to 231 in bit 7.
    uint32_t mkey;
    uint32_t led;
    // Indexed by key code, so cellKb_keyEvent must refuse codes above 255 before it gets here.
    uint8_t held[256];
    uint16_t queue[k_queue];
    int32_t queued;
};

std::mutex s_lock;
kb_port s_kb_ports[k_ports];
bool s_kb_initialized;
uint32_t s_kb_max_connect;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The character of a key code under code type 1.
uint16_t convert(uint32_t key, bool shift) {
    // Letters: code 4 gives 4 + 93 = 97, 'a', or with shift 4 + 61 = 65, 'A'.
    if (key >= 4 && key <= 29) return (uint16_t)(key + (shift ? 61 : 93));
    // Codes 30 to 38 are the digits 1 to 9: 30 + 19 = 49 is '1', and shift picks '!' from index 0.
    // Zero follows nine here, so code 39 has its own case below.
    if (key >= 30 && key <= 38) return shift ? (uint16_t)"!@#$%^&*("[key - 30] : (uint16_t)(key + 19);
    switch (key) {
        case 39: return shift ? 41 : 48;
        case 40: return 10;
        case 41: return 27;
        case 42: return 8;
        case 43: return 9;
        case 44: return 32;
        default: return (uint16_t)key;
    }
}

uint16_t out_code(const kb_port& p, uint32_t key) {
    // 0x22 covers bits 1 and 5 of mkey, the left and right shift keys (codes 225 and 229).
    return p.code_type == 1 ? convert(key, (p.mkey & 0x22) != 0) : (uint16_t)key;
}

}  // namespace

void cellKb_keyEvent(uint32_t port, uint32_t key, int32_t pressed) {
    // Only HID codes have a key state and a place in the queue's slots.
    if (port >= k_ports || key > 255) return;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_kb_initialized) return;
    kb_port& p = s_kb_ports[port];
    // Any event connects its port, which is how port 1 becomes present; cellKbInit connects port 0
    // alone.
    p.connected = 1;
    p.held[key] = pressed ? 1 : 0;
    // A modifier's release ends here, while its press sets the bit and goes on to the queue like
    // another key.
    if (key >= 224 && key <= 231) {
        const uint32_t bit = 1u << (key - 224);
        if (!pressed) {
            p.mkey &= ~bit;
            return;
        }
        p.mkey |= bit;
    }
    // Releases are not queued. With 62 presses waiting, a further one is dropped and the older
    // ones are kept.
    if (pressed && p.read_mode == 1 && p.queued < k_queue) p.queue[p.queued++] = (uint16_t)key;
}

uint64_t hle_cellKb_keyEvent(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    cellKb_keyEvent((uint32_t)r3, (uint32_t)r4, (int32_t)r5);
    return CELL_OK;
}

uint64_t cellKbInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t max_connect = (uint32_t)r3;
    printf("[cellKb] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> g(s_lock);
    if (s_kb_initialized) return code(CELL_KB_ERROR_ALREADY_INITIALIZED);
    if (max_connect != 1 && max_connect != 2) return code(CELL_KB_ERROR_INVALID_PARAMETER);
    // Zeroing also selects read mode 0, held keys, for both ports. Port 1 keeps code type 0 until
    // the guest changes it, while port 0 starts with characters.
    memset(s_kb_ports, 0, sizeof s_kb_ports);
    s_kb_ports[0].connected = 1;
    s_kb_ports[0].code_type = 1;
    s_kb_max_connect = max_connect;
    s_kb_initialized = true;
    return CELL_OK;
}

uint64_t cellKbEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellKb] End()\n");
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_kb_initialized) return code(CELL_KB_ERROR_UNINITIALIZED);
    s_kb_initialized = false;
    return CELL_OK;
}

uint64_t cellKbGetData(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3, data = (uint32_t)r4;
    uint16_t keys[k_queue];
    int32_t len = 0;
    uint32_t led, mkey;
    bool connected;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_kb_initialized) return code(CELL_KB_ERROR_UNINITIALIZED);
        // The full 136 bytes must be guest memory even if fewer keys are returned.
        if (data == 0 || port >= s_kb_max_connect || !vm_host_range(data, 12 + 2 * k_queue))
            return code(CELL_KB_ERROR_INVALID_PARAMETER);
        kb_port& p = s_kb_ports[port];
        connected = p.connected != 0;
        led = connected ? p.led : 0;
        mkey = connected ? p.mkey : 0;
        if (connected && p.read_mode == 1) {
            // The code type and shift state in force at this read decide the characters. Emptying
            // the queue afterwards means each press is delivered once.
            for (int32_t i = 0; i < p.queued; i++) keys[len++] = out_code(p, p.queue[i]);
            p.queued = 0;
        } else if (connected) {
            // Held keys come out in ascending key code, not in press order, and stay held, so the
            // next read returns them again. Beyond 62 held keys the highest codes are left out.
            for (uint32_t k = 0; k < 256 && len < k_queue; k++)
                if (p.held[k]) keys[len++] = out_code(p, k);
        }
    }
    // A disconnected port still gets a zeroed head with length 0 before the no-device error. Key
    // slots past len are left as they were.
    vm_hle_write32(data + 0, led);
    vm_hle_write32(data + 4, mkey);
    vm_hle_write32(data + 8, (uint32_t)len);
    for (int32_t i = 0; i < len; i++) vm_hle_write16(data + 12 + (uint32_t)i * 2, keys[i]);
    return connected ? CELL_OK : code(CELL_KB_ERROR_NO_DEVICE);
}

uint64_t cellKbGetInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    uint32_t max_connect, now = 0;
    uint8_t status[k_ports] = {};
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_kb_initialized) return code(CELL_KB_ERROR_UNINITIALIZED);
        max_connect = s_kb_max_connect;
        // The record is a 12-byte head and one status byte per allowed port, so 13 or 14 bytes are
        // checked.
        if (info == 0 || !vm_host_range(info, 12 + max_connect)) return code(CELL_KB_ERROR_INVALID_PARAMETER);
        for (uint32_t p = 0; p < max_connect; p++) {
            status[p] = s_kb_ports[p].connected ? 1 : 0;
            now += status[p];
        }
    }
    vm_hle_write32(info + 0, max_connect);
    vm_hle_write32(info + 8, 0);
    for (uint32_t p = 0; p < max_connect; p++) vm_hle_write8(info + 12 + p, status[p]);
    vm_hle_write32(info + 4, now);
    return CELL_OK;
}

namespace {

// SetReadMode and SetCodeType: port and value each 0 or 1.
uint64_t set_port_word(uint32_t port, uint32_t value, uint32_t kb_port::*field) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_kb_initialized) return code(CELL_KB_ERROR_UNINITIALIZED);
    // Tested against both ports and not against max_connect, so port 1 can be configured even
    // after Init(1).
    if (port > 1 || value > 1) return code(CELL_KB_ERROR_INVALID_PARAMETER);
    s_kb_ports[port].*field = value;
    return CELL_OK;
}

}  // namespace

uint64_t cellKbSetReadMode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellKb] SetReadMode(port=%u, rmode=%u)\n", (uint32_t)r3, (uint32_t)r4);
    return set_port_word((uint32_t)r3, (uint32_t)r4, &kb_port::read_mode);
}

uint64_t cellKbSetCodeType(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellKb] SetCodeType(port=%u, codetype=%u)\n", (uint32_t)r3, (uint32_t)r4);
    return set_port_word((uint32_t)r3, (uint32_t)r4, &kb_port::code_type);
}

uint64_t cellKbClearBuf(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t port = (uint32_t)r3;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_kb_initialized) return code(CELL_KB_ERROR_UNINITIALIZED);
    if (port > 1) return code(CELL_KB_ERROR_INVALID_PARAMETER);
    // Forgets held keys and waiting presses but keeps the modifier bits, the modes and the
    // connection. A key still down shows up again with its next press event.
    memset(s_kb_ports[port].held, 0, sizeof s_kb_ports[port].held);
    s_kb_ports[port].queued = 0;
    return CELL_OK;
}
