// A command-stream builder for the FIFO walker's tests: writes big-endian
// command words (method runs, branches, flip markers) into IO-mapped guest
// memory and moves the control register's put.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kit.h"

namespace kt {

class GcmStream {
public:
    // Writes from IO offset `at` of a region whose IO offset 0 is the guest
    // address `io_base`.
    explicit GcmStream(uint32_t io_base, uint32_t at = 0) : base_(io_base), at_(at) {}

    // The IO offset of the next word and its guest address.
    uint32_t offset() const { return at_; }
    uint32_t ea() const { return base_ + at_; }
    GcmStream& seek(uint32_t io) {
        at_ = io;
        return *this;
    }

    GcmStream& word(uint32_t w) {
        poke32(base_ + at_, w);
        at_ += 4;
        return *this;
    }
    // A run of `args` from `method` on subchannel `subch`: incrementing, or
    // every argument to the same method.
    GcmStream& run(uint32_t subch, uint32_t method, const std::vector<uint32_t>& args, bool incrementing = true) {
        word(header(subch, method, (uint32_t)args.size(), incrementing));
        for (uint32_t a : args) word(a);
        return *this;
    }
    GcmStream& method(uint32_t subch, uint32_t method, std::initializer_list<uint32_t> args) {
        return run(subch, method, std::vector<uint32_t>(args));
    }
    // Subchannel 0, one argument.
    GcmStream& m(uint32_t method, uint32_t value) { return run(0, method, {value}); }
    GcmStream& nop() { return word(0); }
    GcmStream& jump(uint32_t io) { return word(0x20000000u | (io & 0x1FFFFFFCu)); }
    GcmStream& call(uint32_t io) { return word((io & 0x1FFFFFFCu) | 2); }
    GcmStream& ret() { return word(0x00020000u); }
    GcmStream& flip_marker(uint32_t id) { return word(0xFEAD0100u | id); }

    static uint32_t header(uint32_t subch, uint32_t method, uint32_t count, bool incrementing = true) {
        return (incrementing ? 0u : 0x40000000u) | count << 18 | (subch & 7) << 13 | (method & 0x1FFC);
    }

    // Stores put (the IO offset `io`, or the next word's) into the control
    // register of the inject area at `inject`.
    void put(uint32_t inject = 0x20000000u) const { put_at(at_, inject); }
    static void put_at(uint32_t io, uint32_t inject = 0x20000000u) { poke32(inject + 0x2000, io); }
    static uint32_t get(uint32_t inject = 0x20000000u) { return peek32(inject + 0x2004); }

private:
    uint32_t base_, at_;
};

}  // namespace kt
