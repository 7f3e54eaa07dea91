// The cellVideoOut firmware library. Records go to guest memory big-endian
// through the firmware stores, which drop what falls outside guest memory.
#include "runtime/hle/gcm/cellVideoOut.h"

#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Width, height and pitch, indexed by resolution id. Each pitch is four times the width, as in
// 1920 * 4 = 7680. Entry 0 is the fallback for ids outside 1 to 13, and entries 3 and 6 to 9
// repeat its values.
constexpr video_out_mode k_modes[14] = {
    {1280, 720, 5120},  {1920, 1080, 7680}, {1280, 720, 5120},  {1280, 720, 5120},  {720, 480, 2880},
    {720, 576, 2880},   {1280, 720, 5120},  {1280, 720, 5120},  {1280, 720, 5120},  {1280, 720, 5120},
    {1600, 1080, 6400}, {1440, 1080, 5760}, {1280, 1080, 5120}, {960, 1080, 3840},
};

// The current output setup, written by cellVideoOutConfigure and cellVideoOut_set_resolution and
// read back by the getters. The starting pitch agrees with the table entry for id 2.
struct video_out_state {
    uint8_t resolution_id = 2, format = 1, aspect = 2;
    uint32_t pitch = 5120;
};
video_out_state s_vo;

// Zeros the `len` bytes (a multiple of 4) of the record at `ea`.
void put_record(uint32_t ea, uint32_t len) {
    // Steps in whole words, so a length of 6 would clear 8 bytes.
    for (uint32_t i = 0; i < len; i += 4) vm_hle_write32(ea + i, 0);
}

// Refuses only null. For other addresses outside guest memory the stores are dropped and the call
// still returns success.
bool record_ok(uint32_t ea) { return ea != 0; }

// The errors of the calls that serve output 0 only.
uint32_t output0_error(uint32_t out, uint32_t ea) {
    // The pointer is judged first, so output 1 with a null record gets the parameter error.
    if (!record_ok(ea)) return CELL_VIDEO_OUT_ERROR_ILLEGAL_PARAMETER;
    return out != 0 ? CELL_VIDEO_OUT_ERROR_UNSUPPORTED_VIDEO_OUT : CELL_OK;
}

}  // namespace

// The range test keeps guest-supplied ids from indexing past the table: 0 and 14 both give
// 1280x720.
video_out_mode cellVideoOut_mode(uint32_t id) { return id >= 1 && id <= 13 ? k_modes[id] : k_modes[0]; }

uint32_t cellVideoOut_resolution_id(void) { return s_vo.resolution_id; }
uint32_t cellVideoOut_pitch(void) { return s_vo.pitch; }

uint64_t cellVideoOut_set_resolution(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    s_vo.resolution_id = (uint8_t)r3;
    // The pitch always follows the mode here, replacing one set through cellVideoOutConfigure.
    // Format and aspect stay as they were.
    s_vo.pitch = cellVideoOut_mode((uint32_t)r3).pitch;
    return CELL_OK;
}

uint64_t cellVideoOutGetState(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    const uint32_t out = (uint32_t)r3, ea = (uint32_t)r5;
    printf("[cellVideoOut] GetState(videoOut=%u, deviceIndex=%u)\n", out, (uint32_t)r4);
    if (!record_ok(ea)) return CELL_VIDEO_OUT_ERROR_ILLEGAL_PARAMETER;
    // Output 1 is accepted here, unlike in the calls that use output0_error, and gets a record of
    // zeros.
    if (out > 1) return CELL_VIDEO_OUT_ERROR_UNSUPPORTED_VIDEO_OUT;
    // Cleared first, so the bytes not set below read as zero whatever the guest buffer held.
    put_record(ea, 16);
    if (out == 0) {
        vm_hle_write8(ea + 1, 1);
        // The one field that follows the current configuration; the others are fixed.
        vm_hle_write8(ea + 8, s_vo.resolution_id);
        vm_hle_write8(ea + 9, 1);
        vm_hle_write8(ea + 11, 2);
        vm_hle_write16(ea + 14, 1);
    }
    return CELL_OK;
}

uint64_t cellVideoOutGetResolution(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t ea = (uint32_t)r4;
    if (!record_ok(ea)) return CELL_VIDEO_OUT_ERROR_ILLEGAL_PARAMETER;
    // An unknown id is not an error: the caller gets the fallback size and success.
    const video_out_mode m = cellVideoOut_mode((uint32_t)r3);
    vm_hle_write16(ea, m.width);
    vm_hle_write16(ea + 2, m.height);
    printf("[cellVideoOut] GetResolution(id=%u) -> %ux%u\n", (uint32_t)r3, m.width, m.height);
    return CELL_OK;
}

uint64_t cellVideoOutConfigure(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t out = (uint32_t)r3, ea = (uint32_t)r4;
    printf("[cellVideoOut] Configure(videoOut=%u)\n", out);
    // The test relies on CELL_OK being zero, so any nonzero value is returned as the error.
    if (const uint32_t e = output0_error(out, ea)) return e;
    // The record holds the id, format and aspect in bytes 0 to 2 and the pitch in the word at 12.
    // cellVideoOutGetConfiguration writes the same layout, so a game can read back what it set.
    s_vo.resolution_id = vm_read8(ea);
    s_vo.format = vm_read8(ea + 1);
    s_vo.aspect = vm_read8(ea + 2);
    const uint32_t pitch = vm_read32(ea + 12);
    // A pitch of 0 asks for the mode's own: id 1 with pitch 0 ends up with 7680. Storing the
    // resolved value means readers never need this fallback.
    s_vo.pitch = pitch ? pitch : cellVideoOut_mode(s_vo.resolution_id).pitch;
    printf("[cellVideoOut] Configure: resId=%u, format=%u, aspect=%u, pitch=%u\n", s_vo.resolution_id, s_vo.format,
           s_vo.aspect, s_vo.pitch);
    return CELL_OK;
}

uint64_t cellVideoOutGetConfiguration(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    const uint32_t out = (uint32_t)r3, ea = (uint32_t)r4;
    printf("[cellVideoOut] GetConfiguration(videoOut=%u)\n", out);
    if (const uint32_t e = output0_error(out, ea)) return e;
    put_record(ea, 16);
    vm_hle_write8(ea, s_vo.resolution_id);
    vm_hle_write8(ea + 1, s_vo.format);
    vm_hle_write8(ea + 2, s_vo.aspect);
    // Gives the resolved pitch, so a game that configured 0 reads back the mode's value.
    vm_hle_write32(ea + 12, s_vo.pitch);
    return CELL_OK;
}

uint64_t cellVideoOutGetDeviceInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t out = (uint32_t)r3, ea = (uint32_t)r5;
    printf("[cellVideoOut] GetDeviceInfo(videoOut=%u, deviceIndex=%u)\n", out, (uint32_t)r4);
    if (const uint32_t e = output0_error(out, ea)) return e;
    // The four mode entries below fill bytes 12 to 43, and everything from 44 to 267 stays zero.
    put_record(ea, 268);
    vm_hle_write8(ea, 5);
    vm_hle_write8(ea + 1, 1);
    vm_hle_write8(ea + 4, 4);
    vm_hle_write8(ea + 5, 2);
    vm_hle_write8(ea + 6, 1);
    // In k_modes these ids are 720x480, 720x576, 1280x720 and 1920x1080, in that order.
    static const uint8_t k_mode_ids[4] = {4, 5, 2, 1};
    for (uint32_t i = 0; i < 4; i++) {
        // Entries are 8 bytes apart, so the last one starts at offset 36.
        const uint32_t e = ea + 12 + 8 * i;
        vm_hle_write8(e, k_mode_ids[i]);
        vm_hle_write8(e + 1, 1);
        vm_hle_write8(e + 3, 2);
    }
    return CELL_OK;
}

uint64_t cellVideoOutGetNumberOfDevice(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    printf("[cellVideoOut] GetNumberOfDevice(videoOut=%u)\n", (uint32_t)r3);
    // The result is a count, not an error code: one device on output 0 and none on any other.
    return (uint32_t)r3 == 0 ? 1 : 0;
}

uint64_t cellVideoOutGetResolutionAvailability(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    printf("[cellVideoOut] GetResolutionAvailability(out=%u, res=%u) -> 1\n", (uint32_t)r3, (uint32_t)r4);
    // Only the output decides; the resolution id is logged but not checked against k_modes.
    return (uint32_t)r3 == 0 ? 1 : 0;
}
