#include "tools/spu_gen/sgen_emit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/spu/spu_isa.h"
#include "tools/ppu_gen/pgen_emit.h"
#include "tools/spu_asm/spu_asm.h"

namespace {

constexpr uint32_t k_resuming_stop = 0x110;

// printf into a string: the PPU generator's.
#define fmt pgen_fmt

std::string reg(uint32_t r) { return fmt("r%u", r); }
std::string hexu(uint32_t v) { return fmt("0x%Xu", v); }

// The operands of a PURE, FLOAT or HALT row, as spu_isa.h names them.
std::string args(const spu_isa_row& r, uint32_t w) {
    const std::string a = reg(spu_isa_ra(w)), b = reg(spu_isa_rb(w)), t = reg(spu_isa_rt(w));
    switch (r.shape) {
    case SPU_S_NONE: return "";
    case SPU_S_A: return a;
    case SPU_S_AB: return a + ", " + b;
    case SPU_S_ABC: return a + ", " + b + ", " + reg(spu_isa_rc(w));
    case SPU_S_ABT: return a + ", " + b + ", " + t;
    case SPU_S_A_I10W: return a + ", spu_splat(" + hexu((uint32_t)spu_isa_i10(w)) + ")";
    case SPU_S_A_I10H: return a + ", spu_splat16(" + hexu((uint32_t)spu_isa_i10(w)) + ")";
    case SPU_S_A_I10B: return a + ", spu_splat8(" + hexu((uint32_t)spu_isa_i10(w)) + ")";
    case SPU_S_A_I7W: return a + ", spu_splat(" + hexu((uint32_t)spu_isa_i7(w)) + ")";
    case SPU_S_A_I7H: return a + ", spu_splat16(" + hexu((uint32_t)spu_isa_i7(w)) + ")";
    case SPU_S_A_U7W: return a + ", spu_splat(" + hexu(spu_isa_u7(w)) + ")";
    case SPU_S_A_U7: return a + ", " + hexu(spu_isa_u7(w));
    case SPU_S_A_I8: return a + ", " + fmt("%uu", spu_isa_i8(w));
    case SPU_S_T_I16: return t + ", " + hexu(spu_isa_i16(w));
    case SPU_S_I16: return hexu(spu_isa_i16(w));
    case SPU_S_I18: return hexu(spu_isa_i18(w));
    case SPU_S_T: return t;
    }
    return "";
}

struct emitter {
    const sgen_program& p;
    const std::string& name;
    sgen_float_mode mode;
    std::string out;

    void line(const std::string& s) { out += "    " + s + "\n"; }

    std::string fn(uint32_t lsa) const { return sgen_function_name(name, lsa); }

    // Control leaves the region for the region at `target`.
    std::string chain(uint32_t target) const {
        return fmt("{ SPU_FLUSH(); spu_gen_chain(ctx, 0x%05X, %s); return; }", target, fn(target).c_str());
    }
    // A direct branch to `target`: inside the region, or chaining.
    std::string jump(const sgen_region& r, uint32_t target) const {
        if (r.labels.count(target)) return fmt("goto L_%05X;", target);
        return chain(target);
    }
    // After a call: on at the return address in this region, or chaining
    // to the region that starts there (the context is current already).
    void after_call(const sgen_region& r, uint32_t ret, const std::string& indent = "") {
        if (ret == r.start || !p.starts.count(ret)) {
            line(indent + "SPU_RELOAD();");
            return;
        }
        line(indent + fmt("spu_gen_chain(ctx, 0x%05X, %s);", ret, fn(ret).c_str()));
        line(indent + "return;");
    }

    void insn(const sgen_region& r, const sgen_insn& in) {
        const uint32_t w = in.word, a = in.lsa, next = (a + 4) & 0x3FFFC;
        const uint32_t rt = spu_isa_rt(w), ra = spu_isa_ra(w), rb = spu_isa_rb(w);
        const spu_isa_row& row = spu_isa_rows[in.op];
        const uint32_t flags = w & (SPU_ISA_FLAG_E | SPU_ISA_FLAG_D);
        if (r.labels.count(a)) out += fmt("L_%05X:\n", a);
        line(fmt("// %05X: %s", a, spu_asm_disassemble(w, a).c_str()));
        if (in.op == 0) {
            line(fmt("spu_unsupported(0x%05X);", a));
            return;
        }
        switch (row.kind) {
        case SPU_K_PURE:
            line(fmt("%s = spu_op_%s(%s);", reg(spu_isa_dest(row, w)).c_str(), row.fn, args(row, w).c_str()));
            break;
        case SPU_K_FLOAT:
            line(fmt("%s = spu_op_%s%s(%s);", reg(spu_isa_dest(row, w)).c_str(), row.fn,
                     mode == SGEN_FLOAT_HOST ? "_host" : "", args(row, w).c_str()));
            break;
        case SPU_K_LOAD:
        case SPU_K_STORE: {
            std::string addr;
            if (row.form == SPU_F_RI10_MEM && spu_isa_i10(w) == 0) addr = fmt("r%u[0]", ra);
            else if (row.form == SPU_F_RI10_MEM) addr = fmt("r%u[0] + 0x%Xu", ra, (uint32_t)spu_isa_i10(w) << 4);
            else if (row.form == SPU_F_RR) addr = fmt("r%u[0] + r%u[0]", ra, rb);
            else addr = hexu(spu_isa_target16(row, a, w));
            line("{");
            line("    const uint32_t a = " + addr + ";");
            if (row.kind == SPU_K_LOAD)
                line(fmt("    if (spu_gen_load_probed(ctx)) { SPU_FLUSH(); r%u = spu_gen_ls_get_probed(ctx, a); } "
                         "else r%u = spu_gen_ls_get(ctx, a);",
                         rt, rt));
            else
                line(fmt("    if (spu_gen_store_probed(ctx)) { SPU_FLUSH(); spu_gen_ls_put_probed(ctx, a, r%u); } "
                         "else spu_gen_ls_put(ctx, a, r%u);",
                         rt, rt));
            line("}");
            break;
        }
        case SPU_K_HALT:
            line(fmt("if (spu_op_%s(%s)) { SPU_FLUSH(); SPU_GEN_HALT(ctx, \"%s\", \"%05X\"); }", row.fn,
                     args(row, w).c_str(), row.name, a));
            break;
        case SPU_K_BR: line(jump(r, spu_isa_target16(row, a, w))); break;
        case SPU_K_BRC:
            line(fmt("if (spu_op_%s(r%u)) ", row.fn, rt) + jump(r, spu_isa_rel_target(a, w)));
            break;
        case SPU_K_CALL:
            if (sgen_is_link_only(in)) {
                line(fmt("r%u = spu_preferred(0x%05Xu);", rt, next));
                break;
            }
            line("SPU_FLUSH();");
            line(fmt("spu_gen_call(ctx, %u, 0x%05X, %s);", rt, next, fn(spu_isa_target16(row, a, w)).c_str()));
            after_call(r, next);
            break;
        case SPU_K_BI: line(fmt("SPU_FLUSH(); spu_gen_bi(ctx, r%u[0], 0x%Xu); return;", ra, flags)); break;
        case SPU_K_BIC:
            line(fmt("if (spu_op_%s(r%u)) { SPU_FLUSH(); spu_gen_bi(ctx, r%u[0], 0x%Xu); return; }", row.fn, rt, ra,
                     flags));
            break;
        case SPU_K_BISL:
            line("SPU_FLUSH();");
            if (flags) line(fmt("spu_gen_irq_flags(ctx, 0x%Xu);", flags));
            line(fmt("spu_gen_call_indirect(ctx, %u, r%u[0], 0x%05X);", rt, ra, next));
            after_call(r, next);
            break;
        case SPU_K_BISLED:
            // Taken only while an enabled event is pending; the link is set
            // either way.
            line("{");
            line(fmt("    const uint32_t target = r%u[0];", ra));
            line(fmt("    r%u = spu_preferred(0x%05Xu);", rt, next));
            line("    if (spu_gen_event_pending(ctx)) {");
            line("        SPU_FLUSH();");
            if (flags) line(fmt("        spu_gen_irq_flags(ctx, 0x%Xu);", flags));
            line(fmt("        spu_gen_call_indirect(ctx, %u, target, 0x%05X);", rt, next));
            after_call(r, next, "        ");
            line("    }");
            line("}");
            break;
        case SPU_K_IRET: line(fmt("SPU_FLUSH(); spu_gen_iret(ctx, 0x%Xu); return;", flags)); break;
        case SPU_K_RDCH:
            line(fmt("SPU_FLUSH(); { const spu_v v = spu_gen_rdch(ctx, %u); SPU_RELOAD(); r%u = v; }", ra, rt));
            break;
        case SPU_K_RCHCNT:
            line(fmt("SPU_FLUSH(); { const uint32_t n = spu_rchcnt(ctx, %u); SPU_RELOAD(); r%u = spu_preferred(n); }",
                     ra, rt));
            break;
        case SPU_K_WRCH: line(fmt("SPU_FLUSH(); spu_gen_wrch(ctx, %u, r%u); SPU_RELOAD();", ra, rt)); break;
        case SPU_K_STOP:
            if (spu_isa_stop_code(w) == k_resuming_stop) {
                line(fmt("SPU_FLUSH(); if (!spu_gen_stop_resume(ctx, 0x%X)) return; SPU_RELOAD();", k_resuming_stop));
                break;
            }
            line(fmt("SPU_FLUSH(); spu_gen_stop(ctx, 0x%X); return;", spu_isa_stop_code(w)));
            break;
        case SPU_K_STOPD: line("SPU_FLUSH(); spu_gen_stop(ctx, 0x3FFF); return;"); break;
        case SPU_K_SYNC: line("spu_op_sync();"); break;
        case SPU_K_NOP: break;
        }
    }

    void region(const sgen_region& r) {
        out += fmt("void %s(spu_context* ctx) {\n", fn(r.start).c_str());
        if (!r.uses.empty()) {
            std::string decl = "spu_v ";
            bool first = true;
            for (uint32_t n : r.uses) {
                decl += fmt("%sr%u = spu_gen_get(ctx, %u)", first ? "" : ", ", n, n);
                first = false;
            }
            line(decl + ";");
        }
        std::string flush, reload;
        for (uint32_t n : r.writes) flush += fmt(" spu_gen_put(ctx, %u, r%u);", n, n);
        for (uint32_t n : r.uses) reload += fmt(" r%u = spu_gen_get(ctx, %u);", n, n);
        out += "#define SPU_FLUSH() do {" + flush + " } while (0)\n";
        out += "#define SPU_RELOAD() do {" + reload + " } while (0)\n";
        for (const sgen_insn& in : r.insns) insn(r, in);
        // Falling off the region's end: on to the next region.
        const sgen_insn& last = r.insns.back();
        if (!sgen_ends_flow(last)) line(chain((last.lsa + 4) & 0x3FFFC));
        out += "#undef SPU_FLUSH\n#undef SPU_RELOAD\n}\n\n";
    }
};

bool parse_u64(const char* s, uint64_t* v) {
    char* end = nullptr;
    *v = strtoull(s, &end, 0);
    return *s && !*end;
}

}  // namespace

std::string sgen_function_name(const std::string& image, uint32_t lsa) {
    return image + fmt("_spu_func_%08X", lsa);
}

std::string sgen_emit(const sgen_image& im, const sgen_program& p, const std::string& name, sgen_float_mode mode) {
    emitter e{p, name, mode, {}};
    std::string& o = e.out;
    o += "// Generated by spu_gen from " + im.source + ": SPU image " + name + ", " +
         (mode == SGEN_FLOAT_EXACT ? "exact" : "host") + " float mode. Do not edit.\n";
    o += fmt("// %zu regions (%zu registered), %u untranslatable words.\n", p.regions.size(),
             (size_t)std::count_if(p.regions.begin(), p.regions.end(), [](const sgen_region& r) { return r.in_text; }),
             p.untranslatable);
    o += "#include \"runtime/spu/spu_gen.h\"\n\n";
    for (const sgen_region& r : p.regions) o += "void " + e.fn(r.start) + "(spu_context* ctx);\n";
    o += "void " + name + "_spu_recomp_register(void);\n\n";
    for (const sgen_region& r : p.regions) e.region(r);
    o += "namespace {\n\n";
    o += "// The regions whose start lies in the text, ascending; the ones outside it\n"
         "// are reached only from data decoded as code and are not registered.\n";
    o += "const spu_function_table_entry spu_function_table[] = {\n";
    for (const sgen_region& r : p.regions)
        if (r.in_text) o += fmt("    {0x%05X, 0, %s, \"%s\"},\n", r.start, e.fn(r.start).c_str(), e.fn(r.start).c_str());
    o += "    {0, 0, nullptr, nullptr},\n};\n\n}  // namespace\n\n";
    o += "void " + name + "_spu_recomp_register(void) { spu_recomp_register_table(spu_function_table); }\n";
    return o;
}

std::string sgen_facts(const sgen_image& im, const std::string& name) {
    if (im.raw) {
        std::string sig;
        for (uint8_t b : im.signature) sig += fmt("%02X", b);
        return fmt("audio %s 0x%08X %u %s\n", name.c_str(), im.guest_address, im.length, sig.c_str());
    }
    return fmt("program %s 0x%016" PRIX64 " 0x%016" PRIX64 " 0x%05X\n", name.c_str(), im.fp_image, im.fp_text,
               im.entry);
}

bool sgen_image_list(const std::vector<std::string>& facts, std::string* out, std::string* err) {
    struct audio_line {
        std::string name, sig;
        uint64_t address, length;
    };
    std::string decls, programs, audio;
    std::vector<audio_line> audios;
    int n_programs = 0;
    for (const std::string& f : facts) {
        char kind[16], name[256], a[64], b[64], c[64];
        uint64_t x = 0, y = 0, z = 0;
        const bool parsed = sscanf(f.c_str(), "%15s %255s %63s %63s %63s", kind, name, a, b, c) == 5 &&
                            parse_u64(a, &x) && parse_u64(b, &y);
        if (parsed && !strcmp(kind, "program") && parse_u64(c, &z)) {
            const std::string entry = sgen_function_name(name, (uint32_t)z);
            decls += fmt("void %s_spu_recomp_register(void);\nvoid %s(spu_context* ctx);\n", name, entry.c_str());
            programs += fmt("    {%d, \"%s\", \"%s.text\", %s_spu_recomp_register, 0x%016" PRIX64 "ull, 0x%016" PRIX64
                            "ull, %s},\n",
                            ++n_programs, name, name, name, x, y, entry.c_str());
        } else if (parsed && !strcmp(kind, "audio") && strlen(c) == 32) {
            decls += fmt("void %s_spu_recomp_register(void);\n", name);
            audios.push_back({name, c, x, y});
        } else {
            if (err) *err = "bad facts line '" + f + "'";
            return false;
        }
    }
    // Audio ids follow the program images'.
    int id = n_programs;
    for (const audio_line& l : audios) {
        std::string sig;
        for (int i = 0; i < 16; i++) sig += fmt("%s0x%.2s", i ? ", " : "", l.sig.c_str() + 2 * i);
        audio += fmt("    {%d, \"%s\", %s_spu_recomp_register, 0x%08" PRIX64 ", %" PRIu64 ", {%s}},\n", ++id,
                     l.name.c_str(), l.name.c_str(), l.address, l.length, sig.c_str());
    }
    const int n_audio = (int)audios.size();
    std::string& o = *out;
    o = "// Generated by spu_gen: the registration lists of this build's SPU images. Do not edit.\n"
        "#include \"generated/spu/spu_images.h\"\n\nstruct spu_context;\n\n" +
        decls + "\n";
    o += fmt("extern const spu_program_image g_spu_program_images[%d] = {\n", n_programs ? n_programs : 1);
    o += n_programs ? programs : "    {0, nullptr, nullptr, nullptr, 0, 0, nullptr},\n";
    o += fmt("};\nextern const uint32_t g_spu_program_image_count = %d;\n", n_programs);
    o += fmt("extern const spu_audio_image g_spu_audio_images[%d] = {\n", n_audio ? n_audio : 1);
    o += n_audio ? audio : "    {0, nullptr, nullptr, 0, 0, {}},\n";
    o += fmt("};\nextern const uint32_t g_spu_audio_image_count = %d;\n", n_audio);
    return true;
}
