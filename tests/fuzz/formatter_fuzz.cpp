// Fuzz target of the guest formatter (xq_format, under the printf family).
//
// An input is
//   byte 0       placement: bit 0 puts the format flush against the end of
//                guest memory with no NUL after it, bit 1 does the same with
//                the stack arguments, bit 2 passes no argument slots at all
//   bytes 1-2    the output buffer's size (big-endian, at most 4096)
//   then         the format, up to the first NUL; after that NUL, seven
//                register slots (8 bytes each, host order) and the rest as
//                the stack doublewords.
// The output buffer is a heap block of exactly the size given, so a sanitizer
// build sees any byte written past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/lv2/sys_libc.h"
#include "tests/fuzz/fuzz_guest.h"

namespace {

constexpr uint32_t k_format_ea = 0x00100000;
constexpr uint32_t k_stack_ea = 0x00200000;
constexpr uint32_t k_limit_max = 4096;
constexpr uint32_t k_regs = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 0x10000) return 0;
    fuzz_fresh_guest_memory();
    const uint8_t mode = data[0];
    const uint32_t limit = (uint32_t)(data[1] << 8 | data[2]) % (k_limit_max + 1);
    const uint8_t* rest = data + 3;
    size_t left = size - 3;

    const uint8_t* nul = static_cast<const uint8_t*>(memchr(rest, 0, left));
    size_t format_len = nul ? (size_t)(nul - rest) : left;
    uint32_t format_ea = k_format_ea;
    if (mode & 1) format_ea = (uint32_t)(vm_limit() - format_len);
    vm_copy_to_guest(format_ea, rest, format_len);  // a fresh page ends it with NUL
    size_t used = nul ? format_len + 1 : format_len;
    rest += used;
    left -= used;

    uint64_t regs[k_regs] = {};
    size_t reg_bytes = left < sizeof regs ? left : sizeof regs;
    memcpy(regs, rest, reg_bytes);
    rest += reg_bytes;
    left -= reg_bytes;

    uint64_t stack_ea = (mode & 2) ? vm_limit() - left : k_stack_ea;
    vm_copy_to_guest(stack_ea, rest, left);

    const xq_slots slots = {regs, k_regs, stack_ea};
    char* out = static_cast<char*>(malloc(limit));
    fuzz_require(out != nullptr || limit == 0);
    uint32_t n = xq_format(out, limit, format_ea, (mode & 4) ? nullptr : &slots);

    // At most limit - 1 characters and a NUL after them; nothing at all in
    // a buffer of no bytes.
    if (limit == 0) fuzz_require(n == 0);
    else fuzz_require(n < limit && out[n] == '\0');
    free(out);
    return 0;
}
