// spu_random_programs: writes seeded random SPU programs in the assembler's
// syntax, for the differential test of generated against interpreted code.
//
//   spu_random_programs SEED IMAGES PROGRAMS DIR
//
// writes DIR/rnd_host_K.s and DIR/rnd_exact_K.s for K < IMAGES, each with
// PROGRAMS programs, one per 0x500-byte slot from LS 0x400 (each slot its
// own segment, so each program's start is a region start). The programs
// use every computing instruction of the instruction table on registers
// r2-r63, and build from pieces that end on every input: straight-line
// blocks, loads and stores (stores only to the data area at LS 0x30000 and
// above), forward branches, counted loops, direct and indirect calls of
// leaf functions, indirect branches with and without the interrupt flags,
// the PC-reading brsl, channel reads, writes and counts with a polling
// loop on the inbound mailbox, the resuming stop, halt-ifs, hints,
// barriers and iret; each ends with a stop.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/spu/spu_isa.h"

namespace {

constexpr uint32_t k_slot = 0x500, k_first = 0x400;
constexpr uint32_t k_max_words = 300;  // of the slot's 320
constexpr uint32_t k_data = 0x30000;

struct program_writer {
    std::mt19937_64& rng;
    std::string prefix;  // label prefix, unique per program
    std::vector<std::string> lines;
    std::vector<std::string> functions;
    uint32_t words = 0, labels = 0, mailbox_reads = 0, functions_n = 0;

    // Host float mode: single-precision results depend on which operand a
    // NaN comes from, which the host compiler may swap; so there the float
    // operations work only on registers r40-r63, which hold floats (no NaN
    // but the operations' own), and everything else writes r2-r39.
    bool host;

    uint32_t u(uint32_t n) { return (uint32_t)(rng() % n); }
    int s(int lo, int hi) { return lo + (int)u((uint32_t)(hi - lo + 1)); }
    std::string label() { return prefix + "_l" + std::to_string(labels++); }
    static std::string r(uint32_t n) { return "$" + std::to_string(n); }
    std::string value_reg() { return r(2 + u(62)); }
    std::string int_reg() { return host ? r(2 + u(38)) : value_reg(); }
    std::string float_reg() { return host ? r(40 + u(24)) : value_reg(); }

    void emit(const std::string& line, uint32_t n = 1) {
        lines.push_back("        " + line);
        words += n;
    }
    void mark(const std::string& l) { lines.push_back(l + ":"); }

    // One computing instruction: any PURE or FLOAT row.
    std::string compute_line() {
        static std::vector<int> ops = [] {
            std::vector<int> v;
            for (int op = 1; op < SPU_OP_COUNT; op++)
                if (spu_isa_rows[op].kind == SPU_K_PURE || spu_isa_rows[op].kind == SPU_K_FLOAT) v.push_back(op);
            return v;
        }();
        const spu_isa_row& row = spu_isa_rows[ops[u((uint32_t)ops.size())]];
        const bool fp = row.kind == SPU_K_FLOAT;
        const std::string n = row.name, t = fp ? float_reg() : int_reg();
        const std::string a = fp ? float_reg() : value_reg(), b = fp ? float_reg() : value_reg();
        const std::string c = fp ? float_reg() : value_reg();
        char buf[96];
        switch (row.form) {
        case SPU_F_RR: return n + " " + t + ", " + a + ", " + b;
        case SPU_F_RR_TA: return n + " " + t + ", " + a;
        case SPU_F_RRR: return n + " " + t + ", " + a + ", " + b + ", " + c;
        case SPU_F_RI7: snprintf(buf, sizeof buf, " %s, %s, %d", t.c_str(), a.c_str(), s(-64, 63)); return n + buf;
        case SPU_F_RI7_ADDR: snprintf(buf, sizeof buf, " %s, %d(%s)", t.c_str(), s(0, 127), a.c_str()); return n + buf;
        case SPU_F_RI8: snprintf(buf, sizeof buf, " %s, %s, %d", t.c_str(), a.c_str(), s(0, 255)); return n + buf;
        case SPU_F_RI10: snprintf(buf, sizeof buf, " %s, %s, %d", t.c_str(), a.c_str(), s(-512, 511)); return n + buf;
        case SPU_F_RI16_IMM: snprintf(buf, sizeof buf, " %s, 0x%X", t.c_str(), u(0x10000)); return n + buf;
        case SPU_F_RI18: snprintf(buf, sizeof buf, " %s, 0x%X", t.c_str(), u(0x40000)); return n + buf;
        case SPU_F_CH_READ: return n + " " + t + ", $ch" + std::to_string(u(128));
        case SPU_F_RT: return n + " " + t;
        default: return "lnop";
        }
    }
    void block(int lo, int hi) {
        for (int i = s(lo, hi); i > 0; i--) emit(compute_line());
    }

    std::string data_address() { return std::to_string(k_data + 16 * u(0x1000)); }

    void memory(uint32_t pc) {
        const bool store = u(2);
        const std::string t = store ? value_reg() : int_reg();
        switch (u(4)) {
        case 0:
            emit((store ? "stqd " : "lqd ") + t + ", " + std::to_string(16 * s(-512, 511)) + "($80)");
            break;
        case 1:
            emit("andi $84, " + value_reg() + ", 0x1F0");
            emit((store ? "stqx " : "lqx ") + t + ", $80, $84");
            break;
        case 2: emit((store ? "stqa " : "lqa ") + t + ", " + data_address()); break;
        default: {
            // Relative: stores reach the data area only from slots near it;
            // loads may read anything in range, code included.
            const uint32_t target = k_data + 16 * u(0x400);
            if (target - pc < 0x1FFF0) emit((store ? "stqr " : "lqr ") + t + ", " + std::to_string(target));
            else emit("lqr " + t + ", " + std::to_string((pc & ~15u) + 16 * u(16)));
            break;
        }
        }
    }

    std::string flags() {
        const uint32_t k = u(4);
        return k == 0 ? "e" : k == 1 ? "d" : "";
    }

    std::string function() {
        if (functions_n == 0 || (functions_n < 3 && u(2))) {
            const std::string f = prefix + "_f" + std::to_string(functions_n++);
            functions.push_back(f + ":");
            const int n = s(1, 4);
            for (int i = 0; i < n; i++) functions.push_back("        " + compute_line());
            functions.push_back("        bi $0");
            words += n + 1;
            return f;
        }
        return prefix + "_f" + std::to_string(u(functions_n));
    }

    void channel() {
        static const int reads[] = {29, 3, 4, 11, 13, 15, 24, 27};
        static const int counts[] = {29, 3, 4, 28, 30, 25};
        switch (u(4)) {
        case 0: emit("wrch $ch" + std::string(u(2) ? "28, " : "30, ") + value_reg()); break;
        case 1: {
            const int ch = reads[u(8)];
            if (ch == 29 || ch == 3 || ch == 4) mailbox_reads++;
            emit("rdch " + int_reg() + ", $ch" + std::to_string(ch));
            break;
        }
        case 2: emit("rchcnt " + int_reg() + ", $ch" + std::to_string(counts[u(6)])); break;
        default: {
            // A polling loop on the inbound mailbox, then its word.
            const std::string l = label();
            mark(l);
            emit("rchcnt $86, $ch29");
            emit("brz $86, " + l);
            emit("rdch " + int_reg() + ", $ch29");
            mailbox_reads++;
            break;
        }
        }
    }

    void piece(uint32_t pc, int depth) {
        switch (u(16)) {
        case 0:
        case 1:
        case 2: block(2, 6); break;
        case 3:
        case 4: memory(pc); break;
        case 5: {
            // Forward over a block: conditionally, or always (br, bra).
            static const char* br[] = {"brz", "brnz", "brhz", "brhnz"};
            const std::string l = label();
            const uint32_t k = u(6);
            if (k < 4) emit(std::string(br[k]) + " " + value_reg() + ", " + l);
            else emit(std::string(k == 4 ? "br " : "bra ") + l);
            block(1, 3);
            mark(l);
            break;
        }
        case 6:
            if (depth < 2) {
                const std::string counter = r(81 + depth), l = label();
                emit("il " + counter + ", " + std::to_string(s(1, 4)));
                mark(l);
                block(1, 3);
                if (u(2)) memory(pc);
                if (u(3) == 0) piece(pc, depth + 1);
                emit("ai " + counter + ", " + counter + ", -1");
                emit("brnz " + counter + ", " + l);
            }
            break;
        case 7: emit((u(2) ? "brsl $0, " : "brasl $0, ") + function()); break;
        case 8: {
            const std::string f = function();
            emit("ila $85, " + f);
            emit((u(4) ? "bisl" : "bisled") + flags() + " $0, $85");
            break;
        }
        case 9: {
            const std::string l = label();
            emit("ila $85, " + l);
            emit("bi" + flags() + " $85");
            mark(l);
            break;
        }
        case 10: {
            static const char* bic[] = {"biz", "binz", "bihz", "bihnz"};
            const std::string l = label();
            emit("ila $85, " + l);
            emit(std::string(bic[u(4)]) + flags() + " " + value_reg() + ", $85");
            emit("br " + l);
            mark(l);
            break;
        }
        case 11:
            if (mailbox_reads < 48) channel();
            break;
        case 12:
            if (u(2)) {
                emit("stop 0x110");
            } else {
                const std::string l = label();
                emit("brsl " + int_reg() + ", " + l);
                mark(l);
            }
            break;
        case 13: {
            // Mostly untaken: equality with a random value, or a register
            // against itself.
            const std::string x = value_reg();
            switch (u(6)) {
            case 0: emit("heqi " + x + ", " + std::to_string(s(-512, 511))); break;
            case 1: emit("heq " + x + ", " + value_reg()); break;
            case 2: emit("hgt " + x + ", " + x); break;
            case 3: emit("hlgt " + x + ", " + x); break;
            case 4: emit("hgti " + x + ", 511"); break;
            default: emit("hlgti " + x + ", -1"); break;
            }
            break;
        }
        case 14: {
            static const char* misc[] = {"nop", "lnop", "sync", "dsync"};
            switch (u(4)) {
            case 0: emit(misc[u(4)]); break;
            case 1: {
                static const char* hint[] = {"hbrr %s, %s", "hbra %s, %s", "hbr %s, $85"};
                const std::string l = label();
                char buf[128];
                snprintf(buf, sizeof buf, hint[u(3)], l.c_str(), prefix.c_str());
                emit(buf);
                emit("lnop");
                mark(l);
                emit("lnop");
                break;
            }
            case 2: emit("mtspr $ch" + std::to_string(u(128)) + ", " + value_reg()); break;
            default: emit("fscrwr " + value_reg()); break;
            }
            break;
        }
        default: {
            const std::string l = label();
            emit("ila $85, " + l);
            emit("wrch $ch14, $85");
            emit("iret" + flags());
            mark(l);
            break;
        }
        }
    }
};

std::string program(std::mt19937_64& rng, bool host, const std::string& prefix, uint32_t base, uint32_t end_code) {
    for (;;) {
        program_writer w{rng, prefix, {}, {}, 0, 0, 0, 0, host};
        w.mark(prefix);
        w.emit("ila $80, " + std::to_string(k_data + 0x8000 + 16 * w.u(0x400)));
        const int pieces = w.s(8, 20);
        for (int i = 0; i < pieces; i++) w.piece(base + 4 * w.words, 0);
        w.emit(w.u(8) ? "stop " + std::to_string(end_code) : "stopd");
        if (w.words > k_max_words) continue;
        std::string text = "        .org " + std::to_string(base) + "\n";
        for (const std::string& l : w.lines) text += l + "\n";
        for (const std::string& l : w.functions) text += l + "\n";
        return text;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: spu_random_programs SEED IMAGES PROGRAMS DIR\n");
        return 2;
    }
    const uint64_t seed = strtoull(argv[1], nullptr, 0);
    const int images = atoi(argv[2]), programs = atoi(argv[3]);
    if (programs < 1 || k_first + (uint32_t)programs * k_slot > k_data) {
        fprintf(stderr, "spu_random_programs: %d programs do not fit below the data area\n", programs);
        return 2;
    }
    for (int mode = 0; mode < 2; mode++) {
        for (int k = 0; k < images; k++) {
            std::mt19937_64 rng(seed * 1000003 + (uint64_t)mode * 1000 + (uint64_t)k);
            std::string text = "# Random programs, seed " + std::to_string(seed) + "; written by spu_random_programs.\n";
            for (int p = 0; p < programs; p++)
                text += program(rng, mode == 0, "p" + std::to_string(p), k_first + (uint32_t)p * k_slot,
                                0x2000 + (uint32_t)p);
            const std::string path =
                std::string(argv[4]) + "/rnd_" + (mode ? "exact" : "host") + "_" + std::to_string(k) + ".s";
            FILE* f = fopen(path.c_str(), "w");
            if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0) {
                fprintf(stderr, "spu_random_programs: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
