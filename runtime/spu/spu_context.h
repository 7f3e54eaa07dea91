// The state of one emulated SPU. Generated SPU code addresses the leading
// fields by byte offset, so their order, widths and offsets are fixed; the
// static asserts below pin them. Fields after `resv_line` follow in the
// same record as the rest of the SPU runtime needs them.
#pragma once

#include <cstddef>
#include <cstdint>

// A 64-slot channel ring (mailboxes, signal notification), guarded by its
// own spin word `lock`.
struct spu_channel_ring {
    uint32_t head;        // value at the read position, valid while count > 0
    uint32_t count;       // 0..64
    uint32_t ring[64];
    uint32_t read_index;  // 0..63
    uint32_t reserved;
    uint64_t lock;
};
static_assert(sizeof(spu_channel_ring) == 0x118);

// Event bit raised when another writer takes a reserved line away.
constexpr uint32_t SPU_EVENT_LOST_RESERVATION = 0x400;

struct spu_context {
    alignas(16) uint32_t gpr[128][4];  // lanes in host order, lane 0 the preferred slot
    uint8_t ls[0x40000];               // the context's own local store
    uint8_t* ls_ptr;                   // the local store in use
    uint32_t pc;
    int32_t status;                    // 0 new, 1 running, 2 stopped, 4 fault, 8 channel wait
    uint32_t stop_code;
    uint32_t spu_id;
    uint32_t group_id;
    int32_t image_id;
    uint32_t halt_on_empty_inbox;
    uint32_t dec_value;
    uint64_t dec_base_ns;
    uint32_t srr0;
    uint32_t event_status;             // 0x400 lost reservation
    uint32_t event_mask;
    uint32_t reserved0;
    spu_channel_ring out_mbox;
    spu_channel_ring in_mbox;
    uint32_t svc_reply[4];
    int32_t svc_reply_count;
    int32_t svc_reply_pos;
    spu_channel_ring out_intr_mbox;
    spu_channel_ring snr1;
    spu_channel_ring snr2;
    uint32_t mfc_lsa, mfc_eah, mfc_eal, mfc_size, mfc_tag;
    uint32_t mfc_tag_mask;
    uint32_t mfc_tag_status;
    uint32_t resv_ea;                  // guest address of the reserved 128-byte line
    uint32_t resv_valid;               // 1 while the reservation is held
    uint32_t atomic_status;
    uint64_t getllar_count;
    uint8_t resv_line[128];            // the line as it was when reserved
};

static_assert(offsetof(spu_context, gpr) == 0x00000);
static_assert(offsetof(spu_context, ls) == 0x00800);
static_assert(offsetof(spu_context, ls_ptr) == 0x40800);
static_assert(offsetof(spu_context, pc) == 0x40808);
static_assert(offsetof(spu_context, status) == 0x4080C);
static_assert(offsetof(spu_context, stop_code) == 0x40810);
static_assert(offsetof(spu_context, spu_id) == 0x40814);
static_assert(offsetof(spu_context, group_id) == 0x40818);
static_assert(offsetof(spu_context, image_id) == 0x4081C);
static_assert(offsetof(spu_context, halt_on_empty_inbox) == 0x40820);
static_assert(offsetof(spu_context, dec_value) == 0x40824);
static_assert(offsetof(spu_context, dec_base_ns) == 0x40828);
static_assert(offsetof(spu_context, srr0) == 0x40830);
static_assert(offsetof(spu_context, event_status) == 0x40834);
static_assert(offsetof(spu_context, event_mask) == 0x40838);
static_assert(offsetof(spu_context, out_mbox) == 0x40840);
static_assert(offsetof(spu_context, in_mbox) == 0x40958);
static_assert(offsetof(spu_context, svc_reply) == 0x40A70);
static_assert(offsetof(spu_context, svc_reply_count) == 0x40A80);
static_assert(offsetof(spu_context, svc_reply_pos) == 0x40A84);
static_assert(offsetof(spu_context, out_intr_mbox) == 0x40A88);
static_assert(offsetof(spu_context, snr1) == 0x40BA0);
static_assert(offsetof(spu_context, snr2) == 0x40CB8);
static_assert(offsetof(spu_context, mfc_lsa) == 0x40DD0);
static_assert(offsetof(spu_context, mfc_tag_mask) == 0x40DE4);
static_assert(offsetof(spu_context, mfc_tag_status) == 0x40DE8);
static_assert(offsetof(spu_context, resv_ea) == 0x40DEC);
static_assert(offsetof(spu_context, resv_valid) == 0x40DF0);
static_assert(offsetof(spu_context, atomic_status) == 0x40DF4);
static_assert(offsetof(spu_context, getllar_count) == 0x40DF8);
static_assert(offsetof(spu_context, resv_line) == 0x40E00);
