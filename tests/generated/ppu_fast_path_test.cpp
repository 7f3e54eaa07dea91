// The fast paths against the full rules, bit for bit: every vector
// instruction's inline form on host values (ppu_vmx_inline.h) against its
// image helper, and the single-precision forms on float copies, with a
// run's host arithmetic, against the double-precision helpers. Operands are drawn
// from edge tables (quiet and signalling NaNs of both signs with payloads,
// infinities, denormals, zeros, the largest and smallest normals, the
// conversion and saturation bounds, element-wise integer edges), every pair
// in some lane, with NJ clear and set; the forms' VSCR effects and record
// nibbles must agree too.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "generated/ppu/ppu_recomp.h"
#include "tools/ppu_gen/pgen_ppc.h"

// ppu_fast_path_generic_test builds the same table without the generated
// files' host instruction set, for the forms' portable paths.
#ifndef PPU_FAST_PATH_SUITE
#define PPU_FAST_PATH_SUITE VectorFastPath
#endif

namespace {

// Runs two implementations of the same PPU instructions side by side and fails on a differing bit.
// A table of rows puts an instruction's image helper and its inline form behind one signature;
// run_row gives both sides the same operands and starting VSCR, then compares the result bytes,
// the returned nibble and the final VSCR. The words below fill the lanes for that table and, taken
// as singles, are the operands of the scalar test. The last test holds the row names against
// PGEN_VMX_OPS, so a row must be spelled as its instruction is there.
const uint32_t k_words[] = {
    // zeros, denormals, normals at both ends, one, infinities
    0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x807FFFFFu, 0x00400000u, 0x00800000u,
    0x80800000u, 0x00800001u, 0x3F800000u, 0xBF800000u, 0x3F000000u, 0x3EAAAAABu, 0x7F7FFFFFu, 0xFF7FFFFFu,
    0x7F800000u, 0xFF800000u, 0x34000000u, 0x0C000000u, 0xC0490FDBu, 0x4B7FFFFFu, 0x40400000u, 0xC0A00000u,
    // NaNs: quiet and signalling, both signs, payloads
    0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFA00077u, 0x7FC01234u, 0x7FBFFFFFu,
    // conversion bounds (2^31, -2^31, the neighbours, 2^32)
    0x4F000000u, 0xCF000000u, 0xCF000001u, 0x4EFFFFFFu, 0x4F800000u, 0x4F7FFFFFu,
    // integer edges of words, halfwords and bytes
    0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFF7FFFu, 0x80008000u, 0xFFFF0000u, 0x0000FFFFu, 0x7F7F7F7Fu, 0x80808080u,
    0x00FF00FFu, 0x01010101u, 0x0000001Fu, 0x00000021u, 0xFEDCBA98u, 0x12345678u};
// 50 words as the table stands, so a row of two operands runs 2500 edge cases and one of three
// runs 125000, each at three VSCR values. A new word therefore costs most in the three-operand
// rows.
constexpr unsigned kWords = sizeof k_words / sizeof k_words[0];

// Stores a lane most significant byte first, whatever the host's byte order: 0x12345678 in lane 1
// puts 12 34 56 78 at img[4] to img[7].
void put_word(uint8_t* img, unsigned lane, uint32_t w) {
    for (int k = 0; k < 4; k++) img[4 * lane + k] = (uint8_t)(w >> (24 - 8 * k));
}

// The operand images of one case: lane 0 of a, b and c runs over every
// combination of the edge words; the other lanes hold other edge words, so
// that special and plain lanes meet in one register.
void operands(unsigned i, unsigned j, unsigned k, uint8_t* a, uint8_t* b, uint8_t* c) {
    // One row of steps per operand, one column per lane. The steps differ between operands, so
    // lanes 1 to 3 pair other words than lane 0 does. As each step is a fixed shift, a full run of
    // the indices still takes every lane through every combination.
    static const unsigned step[3][4] = {{0, 1, 7, 19}, {0, 3, 11, 29}, {0, 5, 13, 23}};
    for (unsigned lane = 0; lane < 4; lane++) {
        // The index wraps at the end of the table: with i = 49, lane 1 of a takes word (49 + 1) %
        // 50 = 0.
        put_word(a, lane, k_words[(i + step[0][lane]) % kWords]);
        put_word(b, lane, k_words[(j + step[1][lane]) % kWords]);
        put_word(c, lane, k_words[(k + step[2][lane]) % kWords]);
    }
}

// One instruction both ways: each writes the result image and may change
// VSCR, and returns the record nibble (0 where the form has none).
typedef std::function<uint32_t(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr)> way;
// One line of the table. The name starts with the mnemonic, and a form with an immediate adds a
// space and the value; EveryRegisterOperationHasARow cuts the name at that space.
struct vrow {
    std::string name;
    int operands;  // how many of a, b, c it reads (for how many combinations to run)
    // Both sides share one signature, so operands a form does not read are still passed and simply
    // ignored by its lambda.
    way full, fast;
};

// The fast sides work on register values, while run_row deals in byte images; this and out convert
// at the two ends.
vmx_u4 in(const uint8_t* img) { return vmx_reg_load(img); }
// Returns the zero nibble, so that a form without a record result can store and return in one
// statement.
uint32_t out(uint8_t* d, vmx_u4 v) {
    vmx_reg_store(d, v);
    return 0;
}

// Each macro below fits one shape of call. It pastes the mnemonic onto vmx_ for the helper and
// vmx_inl_ for the inline form, and turns the same token into the row's name, so the three cannot
// drift apart. The lambdas capture nothing.
std::vector<vrow> vector_rows() {
    std::vector<vrow> rows;
// For forms that take the VSCR word itself (*s), as the float operations here do, whose handling
// of denormals depends on NJ.
#define R_F2(op)                                                                                            \
    rows.push_back({#op, 2, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) { \
                        vmx_##op(d, a, b, *s);                                                              \
                        return 0u;                                                                          \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) {         \
                        return out(d, vmx_inl_##op(in(a), in(b), *s));                                      \
                    }})
#define R_F3(op)                                                                                                  \
    rows.push_back({#op, 3, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) {    \
                        vmx_##op(d, a, b, c, *s);                                                                 \
                        return 0u;                                                                                \
                    },                                                                                            \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) {            \
                        return out(d, vmx_inl_##op(in(a), in(b), in(c), *s));                                     \
                    }})
#define R_F1(op)                                                                                            \
    rows.push_back({#op, 1, [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {   \
                        vmx_##op(d, a, *s);                                                                 \
                        return 0u;                                                                          \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {           \
                        return out(d, vmx_inl_##op(in(a), *s));                                             \
                    }})
// The helper returns the record nibble, but the inline form returns only the result register, so
// its nibble is worked out from that by rec. A wrong rec fails the row even when the result bytes
// agree.
#define R_CMP(op, rec)                                                                                      \
    rows.push_back({#op, 2, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {   \
                        return vmx_##op(d, a, b);                                                           \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {           \
                        const vmx_u4 r = vmx_inl_##op(in(a), in(b));                                        \
                        out(d, r);                                                                          \
                        return rec(r);                                                                      \
                    }})
// For forms that are given no VSCR at all. The final VSCR comparison in run_row then holds
// trivially, and the result bytes decide.
#define R_I2(op)                                                                                            \
    rows.push_back({#op, 2, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {   \
                        vmx_##op(d, a, b);                                                                  \
                        return 0u;                                                                          \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {           \
                        return out(d, vmx_inl_##op(in(a), in(b)));                                          \
                    }})
// For saturating forms, which get a pointer to VSCR because they may set its SAT bit; run_row
// compares what each side left there.
#define R_S2(op)                                                                                            \
    rows.push_back({#op, 2, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) { \
                        vmx_##op(d, a, b, s);                                                               \
                        return 0u;                                                                          \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) {         \
                        return out(d, vmx_inl_##op(in(a), in(b), s));                                       \
                    }})
#define R_I3(op)                                                                                                \
    rows.push_back({#op, 3, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) {    \
                        vmx_##op(d, a, b, c);                                                                   \
                        return 0u;                                                                              \
                    },                                                                                          \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) {            \
                        return out(d, vmx_inl_##op(in(a), in(b), in(c)));                                       \
                    }})
#define R_S3(op)                                                                                                  \
    rows.push_back({#op, 3, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) {    \
                        vmx_##op(d, a, b, c, s);                                                                  \
                        return 0u;                                                                                \
                    },                                                                                            \
                    [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) {            \
                        return out(d, vmx_inl_##op(in(a), in(b), in(c), s));                                      \
                    }})
#define R_I1(op)                                                                                            \
    rows.push_back({#op, 1, [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {     \
                        vmx_##op(d, a);                                                                     \
                        return 0u;                                                                          \
                    },                                                                                      \
                    [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {             \
                        return out(d, vmx_inl_##op(in(a)));                                                 \
                    }})
    R_F2(vaddfp);
    R_F2(vsubfp);
    R_F2(vmaxfp);
    R_F2(vminfp);
    R_F3(vmaddfp);
    R_F3(vnmsubfp);
    // The estimates are held to the helper's exact bits, not to an error bound, so an inline form
    // that is merely as accurate still fails.
    R_F1(vrefp);
    R_F1(vrsqrtefp);
    R_F1(vexptefp);
    R_F1(vlogefp);
    R_F1(vrfin);
    R_F1(vrfiz);
    R_F1(vrfip);
    R_F1(vrfim);
    // The bounds compare has its own nibble rule: its result lanes hold two flag bits each, not
    // the all-ones or all-zeros masks of the other compares.
    R_CMP(vcmpbfp, vmx_inl_rec_bounds);
    R_CMP(vcmpeqfp, vmx_inl_rec);
    R_CMP(vcmpgefp, vmx_inl_rec);
    R_CMP(vcmpgtfp, vmx_inl_rec);
    R_CMP(vcmpequb, vmx_inl_rec);
    R_CMP(vcmpequh, vmx_inl_rec);
    R_CMP(vcmpequw, vmx_inl_rec);
    R_CMP(vcmpgtub, vmx_inl_rec);
    R_CMP(vcmpgtuh, vmx_inl_rec);
    R_CMP(vcmpgtuw, vmx_inl_rec);
    R_CMP(vcmpgtsb, vmx_inl_rec);
    R_CMP(vcmpgtsh, vmx_inl_rec);
    R_CMP(vcmpgtsw, vmx_inl_rec);
    R_I2(vaddubm);
    R_I2(vadduhm);
    R_I2(vadduwm);
    R_I2(vaddcuw);
    R_I2(vsububm);
    R_I2(vsubuhm);
    R_I2(vsubuwm);
    R_I2(vsubcuw);
    R_I2(vmaxub);
    R_I2(vmaxuh);
    R_I2(vmaxuw);
    R_I2(vmaxsb);
    R_I2(vmaxsh);
    R_I2(vmaxsw);
    R_I2(vminub);
    R_I2(vminuh);
    R_I2(vminuw);
    R_I2(vminsb);
    R_I2(vminsh);
    R_I2(vminsw);
    R_I2(vavgub);
    R_I2(vavguh);
    R_I2(vavguw);
    R_I2(vavgsb);
    R_I2(vavgsh);
    R_I2(vavgsw);
    R_I2(vrlb);
    R_I2(vrlh);
    R_I2(vrlw);
    R_I2(vslb);
    R_I2(vslh);
    R_I2(vslw);
    // The architecture defines vsl and vsr only when the low three bits of all bytes of b agree.
    // The operands here mostly break that, so the two sides must match on those inputs as well.
    R_I2(vsl);
    R_I2(vsrb);
    R_I2(vsrh);
    R_I2(vsrw);
    R_I2(vsr);
    R_I2(vsrab);
    R_I2(vsrah);
    R_I2(vsraw);
    R_I2(vslo);
    R_I2(vsro);
    R_I2(vand);
    R_I2(vandc);
    R_I2(vor);
    R_I2(vnor);
    R_I2(vxor);
    R_I2(vmuloub);
    R_I2(vmulouh);
    R_I2(vmulosb);
    R_I2(vmulosh);
    R_I2(vmuleub);
    R_I2(vmuleuh);
    R_I2(vmulesb);
    R_I2(vmulesh);
    R_I2(vmrghb);
    R_I2(vmrghh);
    R_I2(vmrghw);
    R_I2(vmrglb);
    R_I2(vmrglh);
    R_I2(vmrglw);
    R_I2(vpkuhum);
    R_I2(vpkuwum);
    R_I2(vpkpx);
    R_S2(vaddubs);
    R_S2(vadduhs);
    R_S2(vadduws);
    R_S2(vaddsbs);
    R_S2(vaddshs);
    R_S2(vaddsws);
    R_S2(vsububs);
    R_S2(vsubuhs);
    R_S2(vsubuws);
    R_S2(vsubsbs);
    R_S2(vsubshs);
    R_S2(vsubsws);
    R_S2(vsum4ubs);
    R_S2(vsum4sbs);
    R_S2(vsum4shs);
    R_S2(vsum2sws);
    R_S2(vsumsws);
    R_S2(vpkuhus);
    R_S2(vpkuwus);
    R_S2(vpkshus);
    R_S2(vpkswus);
    R_S2(vpkshss);
    R_S2(vpkswss);
    R_I3(vsel);
    R_I3(vperm);
    R_I3(vmladduhm);
    R_I3(vmsumubm);
    R_I3(vmsummbm);
    R_I3(vmsumuhm);
    R_I3(vmsumshm);
    R_S3(vmsumuhs);
    R_S3(vmsumshs);
    R_S3(vmhaddshs);
    R_S3(vmhraddshs);
    R_I1(vupkhsb);
    R_I1(vupkhsh);
    R_I1(vupklsb);
    R_I1(vupklsh);
    R_I1(vupkhpx);
    R_I1(vupklpx);
#undef R_F2
#undef R_F3
#undef R_F1
#undef R_CMP
#undef R_I2
#undef R_S2
#undef R_I3
#undef R_S3
#undef R_I1
    return rows;
}

// The forms with an immediate, one row per value of it (the template
// argument of the inline form).
template <unsigned... U>
void add_immediate_rows(std::vector<vrow>& rows, std::integer_sequence<unsigned, U...>) {
    // Takes the immediate as a std::integral_constant, since a plain function argument could not
    // serve as a template argument. The value is read back from the parameter's type.
    auto one = [&](auto k) {
        constexpr unsigned u = decltype(k)::value;
        // The splat immediates are signed five-bit values, so u from 0 to 31 becomes -16 to 15: u
        // = 0 gives -16 and u = 31 gives 15.
        constexpr int simm = (int)u - 16;
        const std::string n = std::to_string(u);
        // Scales by 2^u, then converts with saturation, hence the VSCR pointer. At u = 0 the word
        // 0xCF000000 (-2^31) just fits a signed word, while 0x4F000000 (2^31) is one too large and
        // saturates. A larger u brings smaller inputs to the same bounds.
        rows.push_back({"vctsxs " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {
                            vmx_vctsxs(d, a, u, s);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {
                            return out(d, vmx_inl_vctsxs<u>(in(a), s));
                        }});
        // The unsigned bounds are zero and 2^32: at u = 0, 0x4F7FFFFF is the largest single that
        // still fits and 0x4F800000 saturates, as do negative values below the range.
        rows.push_back({"vctuxs " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {
                            vmx_vctuxs(d, a, u, s);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) {
                            return out(d, vmx_inl_vctuxs<u>(in(a), s));
                        }});
        // The opposite direction divides by 2^u and cannot saturate, so neither this row nor the
        // unsigned one passes VSCR on.
        rows.push_back({"vcfsx " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vcfsx(d, a, u);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vcfsx<u>(in(a)));
                        }});
        rows.push_back({"vcfux " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vcfux(d, a, u);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vcfux<u>(in(a)));
                        }});
        // The element index also runs to 31, past the 16 bytes, 8 halfwords or 4 words of a
        // register, so both sides must treat an index beyond the last element alike.
        rows.push_back({"vspltb " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vspltb(d, a, u);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vspltb<u>(in(a)));
                        }});
        rows.push_back({"vsplth " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vsplth(d, a, u);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vsplth<u>(in(a)));
                        }});
        rows.push_back({"vspltw " + n, 1,
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vspltw(d, a, u);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vspltw<u>(in(a)));
                        }});
        // The immediate is the whole input. With no operands, run_row makes a single edge case of
        // it, and the random rounds repeat the same result.
        rows.push_back({"vspltisb " + std::to_string(simm), 0,
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vspltisb(d, simm);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vspltisb<simm>());
                        }});
        rows.push_back({"vspltish " + std::to_string(simm), 0,
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vspltish(d, simm);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vspltish<simm>());
                        }});
        rows.push_back({"vspltisw " + std::to_string(simm), 0,
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            vmx_vspltisw(d, simm);
                            return 0u;
                        },
                        [](uint8_t* d, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*) {
                            return out(d, vmx_inl_vspltisw<simm>());
                        }});
        // The byte shift has a four-bit field, so only 0 to 15 exist. The test must be if
        // constexpr: it keeps vmx_inl_vsldoi from being instantiated with 16 and above.
        if constexpr (u < 16)
            rows.push_back({"vsldoi " + n, 2,
                            [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {
                                vmx_vsldoi(d, a, b, u);
                                return 0u;
                            },
                            [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) {
                                return out(d, vmx_inl_vsldoi<u>(in(a), in(b)));
                            }});
    };
    (one(std::integral_constant<unsigned, U>{}), ...);
}

// The table adds up to 468 rows: 131 from the macros, 10 for each of the 32 immediates plus 16 of
// vsldoi, and the one below.
std::vector<vrow> all_vector_rows() {
    std::vector<vrow> rows = vector_rows();
    add_immediate_rows(rows, std::make_integer_sequence<unsigned, 32>{});
    // The VSCR moves.
    rows.push_back({"mfvscr", 1,
                    [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                        // Moves a into a VSCR value and back into a register on each side. That
                        // value is a temporary, so the VSCR under s stays as it was.
                        vmx_mfvscr(d, vmx_mtvscr(a));
                        return 0u;
                    },
                    [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t*) {
                        return out(d, vmx_inl_mfvscr(vmx_inl_mtvscr(in(a))));
                    }});
    return rows;
}

// Runs a row over its combinations of edge operands (and random ones), NJ
// clear and set, both ways from the same VSCR; the first difference fails.
void run_row(const vrow& r) {
    // An operand the row does not read keeps the single index 0 instead of multiplying the number
    // of cases.
    const unsigned ni = r.operands >= 1 ? kWords : 1, nj = r.operands >= 2 ? kWords : 1, nk = r.operands >= 3 ? kWords : 1;
    // The fixed seed makes a failure repeatable, and since each row starts afresh, its random
    // operands do not depend on which rows ran before.
    std::mt19937 rng(7);
    // Runs one operand set at the three VSCR values and reports the first difference; the false it
    // returns ends the row.
    auto check = [&](const uint8_t* a, const uint8_t* b, const uint8_t* c, const char* what) {
        // The last value starts with SAT already set, which shows up a form that clears or
        // rewrites the bit where the other keeps it.
        for (uint32_t vscr : {0u, (uint32_t)PPU_VSCR_NJ, (uint32_t)PPU_VSCR_NJ | PPU_VSCR_SAT}) {
            alignas(16) uint8_t d1[16], d2[16];
            // The two results start with different fills, so a byte that both sides leave
            // unwritten counts as a difference instead of passing unnoticed.
            memset(d1, 0xA5, 16);
            memset(d2, 0x5A, 16);
            // Each side changes its own copy of VSCR; with a shared one, the second call would
            // start from the first one's effects.
            uint32_t s1 = vscr, s2 = vscr;
            const uint32_t n1 = r.full(d1, a, b, c, &s1), n2 = r.fast(d2, a, b, c, &s2);
            if (memcmp(d1, d2, 16) != 0 || n1 != n2 || s1 != s2) {
                auto hex = [](const uint8_t* p) {
                    std::string s;
                    char buf[4];
                    // The space after every fourth byte groups the output by lanes, and the last
                    // one separates it from the text that follows. Two digits, the space and the
                    // terminator fill buf exactly.
                    for (int i = 0; i < 16; i++) snprintf(buf, sizeof buf, i % 4 == 3 ? "%02X " : "%02X", p[i]), s += buf;
                    return s;
                };
                // std::hex stays in force for the rest of the message, so the nibbles and both
                // final VSCR values are hexadecimal too.
                ADD_FAILURE() << r.name << " (" << what << ", VSCR " << std::hex << vscr << "): a " << hex(a) << "b "
                              << hex(b) << "c " << hex(c) << "\n  full " << hex(d1) << "nibble " << n1 << " VSCR " << s1
                              << "\n  fast " << hex(d2) << "nibble " << n2 << " VSCR " << s2;
                return false;
            }
        }
        return true;
    };
    alignas(16) uint8_t a[16], b[16], c[16];
    for (unsigned i = 0; i < ni; i++)
        for (unsigned j = 0; j < nj; j++)
            for (unsigned k = 0; k < nk; k++) {
                operands(i, j, k, a, b, c);
                if (!check(a, b, c, "edges")) return;
            }
    // The edge cases keep fixed distances between lanes; these rounds mix the lanes freely. They
    // run for every row, whatever its operand count.
    for (int round = 0; round < 2000; round++) {
        // About one word in four comes from the edge table and the rest are random bits, so
        // special lanes often sit beside ordinary ones.
        for (uint8_t* p : {a, b, c})
            for (unsigned lane = 0; lane < 4; lane++) put_word(p, lane, rng() % 4 ? rng() : k_words[rng() % kWords]);
        if (!check(a, b, c, "random")) return;
    }
}

// The parameter is the number of a share. The suite's name is a macro, so the portable build of
// this source reports its results under a name of its own.
class PPU_FAST_PATH_SUITE : public ::testing::TestWithParam<size_t> {};

TEST_P(PPU_FAST_PATH_SUITE, MatchesTheFullRulesBitForBit) {
    // Built by the first share that runs in the process and reused by the later ones.
    static const std::vector<vrow> rows = all_vector_rows();
    // Rounded up so that eight shares cover the table: 468 rows give 475 / 8 = 59 per share, and
    // share 7 takes the 55 rows from 413 to 467. Rounding down would leave the last rows untested.
    const size_t per = (rows.size() + 7) / 8;
    // A failing row ends only itself, so the share's other rows still run and report.
    for (size_t i = GetParam() * per; i < rows.size() && i < (GetParam() + 1) * per; i++) run_row(rows[i]);
}

// The rows in eight shares, so that a failure names a smaller set.
INSTANTIATE_TEST_SUITE_P(Share, PPU_FAST_PATH_SUITE, ::testing::Range<size_t>(0, 8));

// The single-precision forms on the float copies, and a run's host
// arithmetic where its one test passes, against the double helpers (today's
// path) over every pair of the edge words as singles: both the register's
// double and its float copy, bit for bit.
TEST(PPU_FAST_PATH_SUITE, SingleFormsAndRunsMatchTheDoubleHelpers) {
    // inl writes the register's double and its float copy, fast is the bare host operation of a
    // run, and full is the double helper that both are measured against.
    struct srow {
        const char* name;
        void (*inl)(double*, float*, float, float);
        float (*fast)(float, float);
        double (*full)(double, double);
    };
    const srow rows[] = {
        {"fadds", ppu_inl_fadds, ppu_fast_fadds, ppu_fadds},
        {"fsubs", ppu_inl_fsubs, ppu_fast_fsubs, ppu_fsubs},
        {"fmuls", ppu_inl_fmuls, ppu_fast_fmuls, ppu_fmuls},
        {"fdivs", ppu_inl_fdivs, ppu_fast_fdivs, ppu_fdivs},
        {"fsqrts", [](double* d, float* ds, float, float y) { ppu_inl_fsqrts(d, ds, y); },
         [](float, float y) { return ppu_fast_fsqrts(y); }, [](double, double y) { return ppu_fsqrts(y); }},
    };
    for (const srow& r : rows)
        for (uint32_t x : k_words)
            for (uint32_t y : k_words) {
                // The words are reinterpreted, not converted, so that they name exact bit
                // patterns, NaN payloads included.
                const float a = std::bit_cast<float>(x), b = std::bit_cast<float>(y);
                // Widening a single to double is exact for numbers, so the helper works on the
                // same values as the single forms.
                const double want = r.full((double)a, (double)b);
                double d;
                float ds;
                r.inl(&d, &ds, a, b);
                // Compared as bits because == would fail on equal NaNs and would let +0 pass for
                // -0.
                ASSERT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(want)) << r.name << std::hex << " " << x << " " << y;
                ASSERT_EQ(std::bit_cast<uint32_t>(ds), std::bit_cast<uint32_t>((float)want)) << r.name;
                const float g = r.fast(a, b);
                // A result that ppu_special_run flags is not compared, so the bare host form is
                // held to the helper only on the others. The second argument is a constant, which
                // leaves the outcome to g.
                if (!ppu_special_run(g, 1.0f)) {
                    ASSERT_EQ(std::bit_cast<uint64_t>((double)g), std::bit_cast<uint64_t>(want)) << r.name << " run";
                }
            }
}

// Every vector instruction that works on registers has a row: the table
// cannot leave one out.
TEST(PPU_FAST_PATH_SUITE, EveryRegisterOperationHasARow) {
    // The text before the first space is the mnemonic, so the 32 rows of vctsxs count as one name.
    // For a name without a space, find gives npos and substr keeps it whole.
    std::set<std::string> named;
    for (const vrow& r : all_vector_rows()) named.insert(r.name.substr(0, r.name.find(' ')));
// EXPECT rather than ASSERT, so one run lists all the instructions that lack a row.
#define PGEN_ROW_NAME(e, mn, ...) EXPECT_TRUE(named.count(mn)) << mn;
    // The list expands here into one check per entry, so an instruction added to PGEN_VMX_OPS
    // fails this test until the table has a row for it.
    PGEN_VMX_OPS(PGEN_ROW_NAME)
#undef PGEN_ROW_NAME
}

}  // namespace
