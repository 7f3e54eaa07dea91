/*
 * Decodes an image's text into an address-ordered map, follows direct branches and fall-through
 * into code outside it, and splits the result into regions. Starts are gathered first, then added
 * to until every direct branch lands on a start or inside its own region; only then are the
 * regions written out. The predicates for direct targets and for the end of flow steer all of
 * these passes, so a change to one moves region boundaries. Indirect branches add no targets:
 * their destinations become starts only through the entries or another rule. Addresses wrap at 256
 * KiB by the mask 0x3FFFC.
 */
#include "tools/spu_gen/sgen_regions.h"

#include <map>

#include "runtime/spu/spu_isa.h"

namespace {

// The one stop code after which control goes on to the next word; sgen_ends_flow takes any other
// as an end.
constexpr uint32_t k_resuming_stop = 0x110;

sgen_insn decode(const sgen_image& im, uint32_t lsa) {
    const uint32_t w = sgen_word(im, lsa);
    return {lsa, w, spu_isa_decode(w)};
}

const spu_isa_row& row(const sgen_insn& in) { return spu_isa_rows[in.op]; }

// The registers an instruction reads and writes (a call's link register
// counts as written: the region reads it back after the call).
void registers(const sgen_insn& in, std::set<uint32_t>* reads, std::set<uint32_t>* writes) {
    const spu_isa_row& r = row(in);
    const uint32_t w = in.word, rt = spu_isa_rt(w), ra = spu_isa_ra(w), rb = spu_isa_rb(w);
    switch (r.kind) {
    case SPU_K_PURE:
    case SPU_K_FLOAT:
    case SPU_K_HALT:
        switch (r.shape) {
        case SPU_S_NONE:
        case SPU_S_I16:
        case SPU_S_I18: break;
        case SPU_S_AB: reads->insert({ra, rb}); break;
        case SPU_S_ABC: reads->insert({ra, rb, spu_isa_rc(w)}); break;
        case SPU_S_ABT: reads->insert({ra, rb, rt}); break;
        case SPU_S_T_I16:
        case SPU_S_T: reads->insert(rt); break;
        default: reads->insert(ra); break;
        }
        // A halt only compares, so it writes nothing. The destination comes from spu_isa_dest
        // because the three-source forms keep it in a different field from rt.
        if (r.kind != SPU_K_HALT) writes->insert(spu_isa_dest(r, w));
        break;
    case SPU_K_LOAD:
    case SPU_K_STORE:
        // The other address forms carry the address in the instruction word and read no register
        // for it.
        if (r.form == SPU_F_RI10_MEM) reads->insert(ra);
        if (r.form == SPU_F_RR) reads->insert({ra, rb});
        (r.kind == SPU_K_LOAD ? writes : reads)->insert(rt);
        break;
    case SPU_K_BRC: reads->insert(rt); break;
    case SPU_K_BIC: reads->insert({rt, ra}); break;
    case SPU_K_BI: reads->insert(ra); break;
    case SPU_K_BISL:
    case SPU_K_BISLED:
        reads->insert(ra);
        writes->insert(rt);
        break;
    case SPU_K_CALL: writes->insert(rt); break;
    case SPU_K_RDCH:
    case SPU_K_RCHCNT: writes->insert(rt); break;
    case SPU_K_WRCH: reads->insert(rt); break;
    default: break;
    }
}

}  // namespace

bool sgen_direct_target(const sgen_insn& in, uint32_t* target) {
    const spu_isa_row& r = row(in);
    if (r.kind != SPU_K_BR && r.kind != SPU_K_BRC && r.kind != SPU_K_CALL) return false;
    *target = spu_isa_target16(r, in.lsa, in.word);
    return true;
}

// The next address is masked, so a call in the last word at 0x3FFFC that targets 0 counts too. Its
// link register is still listed as written.
bool sgen_is_link_only(const sgen_insn& in) {
    uint32_t t;
    return row(in).kind == SPU_K_CALL && sgen_direct_target(in, &t) && t == ((in.lsa + 4) & 0x3FFFC);
}

bool sgen_ends_flow(const sgen_insn& in) {
    switch (row(in).kind) {
    case SPU_K_BR:
    case SPU_K_BI:
    case SPU_K_IRET:
    case SPU_K_STOPD: return true;
    case SPU_K_STOP: return spu_isa_stop_code(in.word) != k_resuming_stop;
    // Calls and conditional branches land here: control comes back after a call, and an untaken
    // branch goes on.
    default: return false;
    }
}

sgen_program sgen_cut(const sgen_image& im, const std::vector<uint32_t>& entries) {
    // The code: every text word, then whatever outside the text control
    // reaches from it, walked until control stops falling through.
    std::map<uint32_t, sgen_insn> code;
    std::set<uint32_t> starts;
    std::vector<uint32_t> pending;  // reached addresses outside the text
    for (const sgen_range& r : im.text) {
        starts.insert(r.start);
        for (uint32_t a = r.start; a < r.end; a += 4) code[a] = decode(im, a);
    }
    for (uint32_t e : entries) starts.insert(e & 0x3FFFC);
    if (im.has_entry) starts.insert(im.entry);
    // Only queues the address. The text pass calls this while iterating over the code map, so
    // decoding waits for the loop over pending.
    auto reach = [&](uint32_t a) {
        a &= 0x3FFFC;
        if (!code.count(a)) pending.push_back(a);
    };
    // The targets an instruction reaches; true when control falls through
    // to the next word.
    auto follow = [&](const sgen_insn& in) {
        uint32_t t;
        if (sgen_direct_target(in, &t) && !sgen_is_link_only(in)) {
            reach(t);
            // A call target becomes a start at once. Other branch targets wait for the fixed point
            // below, since they may turn out to lie inside their own region.
            if (row(in).kind == SPU_K_CALL) starts.insert(t);
        }
        return !sgen_ends_flow(in);
    };
    for (auto& [a, in] : code) {
        const uint32_t next = (a + 4) & 0x3FFFC;
        if (!follow(in)) {
            // A start must have a decoded word, as region_end and the final loop look it up with
            // code.at, so an end of flow at the edge of the text adds none.
            if (code.count(next)) starts.insert(next);
        } else if (!code.count(next) || next == 0) {
            // Control runs off the decoded text here or wraps to 0. A range ending at 0x1000 whose
            // last word is an addition makes 0x1000 a start and queues it for decoding.
            reach(next);
            starts.insert(next);
        }
    }
    // Addresses are queued only while new words are decoded, and local store has 65,536 words, so
    // the walk ends even on loops.
    while (!pending.empty()) {
        uint32_t a = pending.back();
        pending.pop_back();
        // Another walk may have decoded the address since it was queued.
        if (code.count(a)) {
            starts.insert(a);
            continue;
        }
        starts.insert(a);
        for (;;) {
            const sgen_insn in = code[a] = decode(im, a);
            const uint32_t next = (a + 4) & 0x3FFFC;
            if (!follow(in)) break;
            if (code.count(next) || next == 0) {
                starts.insert(next);  // falls into code walked already (or wraps)
                reach(next);
                break;
            }
            a = next;
        }
    }

    // Branch targets that lie outside their branch's region start regions
    // of their own, which may move other targets outside: to a fixed point.
    auto region_of = [&](uint32_t a) { return *std::prev(starts.upper_bound(a)); };
    // Returns the address just past the region's last word, which is 0 when that word is at
    // 0x3FFFC.
    auto region_end = [&](uint32_t s) {
        uint32_t a = s;
        for (;;) {
            const sgen_insn& in = code.at(a);
            const uint32_t next = (a + 4) & 0x3FFFC;
            if (sgen_ends_flow(in) || !code.count(next) || starts.count(next)) return next;
            a = next;
        }
    };
    // Say a region covers 0x100 to 0x140 and its branch at 0x108 targets 0x120. If a later region
    // branches to 0x110, that becomes a start and cuts the first region there; the next pass finds
    // 0x120 outside it and adds that start too. Starts are only ever added, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& [a, in] : code) {
            uint32_t t;
            // Call targets are starts already, and a link-only call does not jump.
            if (!sgen_direct_target(in, &t) || row(in).kind == SPU_K_CALL) continue;
            const uint32_t s = region_of(a);
            if (starts.count(t) || (t >= s && t < region_end(s))) continue;
            starts.insert(t);
            changed = true;
        }
    }

    sgen_program p;
    p.starts = starts;
    for (uint32_t s : starts) {
        sgen_region r;
        r.start = s;
        r.in_text = sgen_in_text(im, s);
        std::set<uint32_t> reads;
        const uint32_t end = region_end(s);
        for (uint32_t a = s;; a = (a + 4) & 0x3FFFC) {
            const sgen_insn& in = code.at(a);
            r.insns.push_back(in);
            if (in.op == 0) p.untranslatable++;
            registers(in, &reads, &r.writes);
            uint32_t t;
            // A target that starts another region leaves this one and gets no label. A branch back
            // to this region's own start does get one, being a loop inside it.
            if (sgen_direct_target(in, &t) && row(in).kind != SPU_K_CALL && !(starts.count(t) && t != s))
                r.labels.insert(t);
            // Tested for equality, not order, because the end is 0 for a region that reaches the
            // top of local store.
            if (((a + 4) & 0x3FFFC) == end) break;
        }
        r.uses = reads;
        r.uses.insert(r.writes.begin(), r.writes.end());
        p.regions.push_back(std::move(r));
    }
    return p;
}
