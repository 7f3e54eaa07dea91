// Raw SPUs: six slots, their 1 MiB windows at 0xE0000000 + n * 0x100000
// (the local store, then the problem-state registers' shadow words), the
// register loads and stores of the guest, the MFC proxy, and the run
// request, which starts the raw SPU's context on a host thread of its own
// through the SPU driver.
#pragma once

#include <cstdint>

// The windows' bounds and spu_raw_is_reg() are the store protocol's too.
#include "runtime/core/vm_lockline.h"
#include "runtime/spu/spu_registry.h"

constexpr uint32_t k_raw_spu_count = 6;

// A raw SPU's slot: whether it is in use, and its class-2 interrupt tag,
// mask and status (one mask and status serve every class; the mask stays
// across destroy and re-create).
struct spu_context;
struct ppu_context;
constexpr uint32_t k_raw_spu_ranges = 8;
struct raw_spu_slot {
    uint32_t in_use;
    uint32_t window;
    spu_context* ctx;  // from the first run request; kept across destroy
    uint32_t tag;
    uint32_t mask;
    uint32_t status;
    spu_fn entry;      // the generated entry recorded at the run request
    // LS ranges that proxy GETs loaded, for the run request's fingerprint.
    uint32_t range_start[k_raw_spu_ranges];
    uint32_t range_end[k_raw_spu_ranges];
    uint32_t range_count;
};
// Slot `id`, or null for an id of 6 or more.
raw_spu_slot* spu_raw_slot(uint32_t id);

// Whether ctx is a raw SPU's context.
int spu_raw_owns(const spu_context* ctx);

// Outbound-mailbox hook of raw SPUs: raises the class-2 status of an in-use
// raw SPU with a context and passes every other call to the hook it replaced
// at the first create.
void raw_out_mbox_hook(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value);

// Problem-state register offsets within a window.
constexpr uint32_t k_raw_mfc_lsa = 0x43004;
constexpr uint32_t k_raw_mfc_eal = 0x4300C;
constexpr uint32_t k_raw_mfc_size_tag = 0x43010;
constexpr uint32_t k_raw_mfc_class_cmd = 0x43014;
constexpr uint32_t k_raw_mfc_qstatus = 0x43104;
constexpr uint32_t k_raw_prxy_query_mask = 0x4321C;
constexpr uint32_t k_raw_prxy_tag_status = 0x4322C;
constexpr uint32_t k_raw_out_mbox = 0x44004;
constexpr uint32_t k_raw_in_mbox = 0x4400C;
constexpr uint32_t k_raw_mbox_status = 0x44014;
constexpr uint32_t k_raw_run_cntl = 0x4401C;
constexpr uint32_t k_raw_status = 0x44024;
constexpr uint32_t k_raw_npc = 0x44034;
constexpr uint32_t k_raw_sig_notify_1 = 0x5400C;
constexpr uint32_t k_raw_sig_notify_2 = 0x5C00C;

// 1 with *out set when the register load is answered here, else 0.
int spu_raw_reg_load(uint32_t ea, uint32_t* out);
// Side effects of a 32-bit store into a register window.
void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width);

// Takes note of an SPU ELF image imported by the system library (source
// address and ELF entry) as the image for the next raw-SPU start.
void spu_raw_note_image(uint32_t src_ea, uint32_t entry);
// The source EA of the last image noted (0: none yet).
uint32_t spu_raw_last_import_ea(void);

// Whether raw SPU `id`'s host thread is running its context.
int spu_raw_running(uint32_t id);
// Asks every running raw SPU to stop and joins each within `timeout_ms`:
// how many did not end (process exit).
uint32_t spu_raw_shutdown(uint32_t timeout_ms);

// Firmware context handlers: sys_raw_spu_image_load(id, image) and
// sys_spu_image_close(image).
void hle_raw_spu_image_load(ppu_context* ctx);
void hle_spu_image_close(ppu_context* ctx);
