/*
 * Holds the handler table against the row file it is generated from, first as text and then as
 * registered at run time. rows_file() parses that file afresh for the tests that need it, so their
 * expectations follow an edited row. ppu_hle_init() fills g_hle_storage and g_ctx and has to run
 * before anything is counted or called. The call tests then go through ps3_hle_call by NID, with
 * arguments in the context from gpr[3] on, the answer back in gpr[3] and the log captured from
 * standard output or error.
 */
#include <set>
#include <string>

#include "fixtures.h"
#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "tools/gen_hle_nids/hle_table_gen.h"

// Declared here so that its address can be compared with the registered context row.
void ps3_savedata_list_auto_load(ppu_context* ctx);

namespace {

using kt::read_file;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test is marked failed but goes on with whatever rows were read.
hle_rows rows_file() {
    hle_rows rows;
    std::string err;
    EXPECT_TRUE(hle_rows_parse(read_file(kt::source_dir() + "/tools/gen_hle_nids/hle_rows.txt"), &rows, &err)) << err;
    return rows;
}

TEST(HleTable, CheckedInTableIsTheGeneratorsOutput) {
    std::string table = read_file(kt::source_dir() + "/root/hle_table.cpp");
    ASSERT_FALSE(table.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints the short advice instead of both whole
    // tables.
    EXPECT_TRUE(hle_table_render(rows_file()) == table)
        << "root/hle_table.cpp differs from tools/gen_hle_nids output; regenerate it";
}

TEST(HleTable, GeneratorRefusesMalformedRows) {
    // The line number is that of the offending row. A missing context row shows only at the end,
    // so it is reported on the last line, here 2.
    struct { const char* text; const char* error; } cases[] = {
        {"cellFsOpen\ncontext a b\n", "line 1: row before any library"},
        {"library x\ncellFsOpen\ncellFsOpen\ncontext a b\n", "line 3: name given twice: cellFsOpen"},
        {"library x\ncell-Fs\n", "line 2: not a function name: cell-Fs"},
        {"library x\ncellFsOpen\n", "line 2: no context row"},
        {"library x\ncontext a b\ncontext c d\n", "line 3: a second context row"},
    };
    for (const auto& k : cases) {
        hle_rows rows;
        std::string err;
        EXPECT_FALSE(hle_rows_parse(k.text, &rows, &err)) << k.text;
        EXPECT_EQ(err, k.error) << k.text;
    }
}

TEST(HleTable, RegistersEveryLibrarysRowsInOrderThenTheContextRow) {
    hle_rows rows = rows_file();
    size_t total = 0;
    for (const auto& lib : rows.libraries) total += lib.second.size();
    ASSERT_GT(total, 0u);

    ppu_hle_init();
    // Equal to the named rows alone: the context row is kept apart in g_ctx and does not add to
    // this count.
    ASSERT_EQ(ps3_hle_count(), total);
    std::set<uint32_t> nids;
    std::set<ps3_hle_fn> handlers;
    // Runs on across libraries, so the storage must follow the row file's order without gaps
    // between them.
    uint32_t row = 0;
    for (const auto& lib : rows.libraries)
        for (const std::string& name : lib.second) {
            const ps3_hle_entry& e = g_hle_storage[row++];
            ASSERT_EQ(e.name, name) << "row " << row - 1;
            EXPECT_EQ(e.nid, ps3_compute_nid(name.c_str())) << name;
            EXPECT_TRUE(nids.insert(e.nid).second) << name << ": NID twice";
            EXPECT_NE(e.fn, nullptr) << name;
            // insert() reports false for a pointer already seen, which would mean two rows answer
            // through one function.
            EXPECT_TRUE(handlers.insert(e.fn).second) << name << ": handler shared";
            EXPECT_TRUE(ps3_hle_has(e.nid)) << name;
        }
    ASSERT_EQ(g_ctx_count, 1u);
    EXPECT_EQ(g_ctx[0].nid, 0x21425307u);
    EXPECT_STREQ(g_ctx[0].name, "cellSaveDataListAutoLoad");
    EXPECT_EQ(g_ctx[0].fn, ps3_savedata_list_auto_load);
}

class HleTableCalls : public kt::GuestMemoryTest {
protected:
    void SetUp() override { ppu_hle_init(); }
    ppu_context ctx() {
        ppu_context c{};
        c.gpr[1] = 0x0FEFF000;
        c.gpr[2] = 0x6BF858;
        return c;
    }
};

TEST_F(HleTableCalls, ListAutoLoadRunsTheContextHandlerNotItsPlainRow) {
    ppu_context c = ctx();
    // 0x77 is 119, the version the log line below must show.
    c.gpr[3] = 0x77;
    kt::StdCapture out_cap(1);
    ps3_hle_call(ps3_compute_nid("cellSaveDataListAutoLoad"), &c);
    std::string out = out_cap.take();
    // Only the context handler reads a ninth argument from the caller's stack.
    EXPECT_NE(out.find("[cellSaveData] caller SP=0x0FEFF000 param-save-area window:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[cellSaveData] ListAutoLoad(version=119)\n"), std::string::npos) << out;
    // No set-list: a bad argument, sign-extended as a context handler's.
    EXPECT_EQ(c.gpr[3], 0xFFFFFFFF8002B404ull);
}

TEST_F(HleTableCalls, DefaultHandlerLogsItsFirstCallAndAnswersCellOk) {
    ppu_context c = ctx();
    kt::StdCapture err(2);
    // Three calls but one expected log line, so the later two must answer silently. The registers
    // are set again each round because the answer overwrites gpr[3].
    for (int i = 0; i < 3; i++) {
        c.gpr[3] = 1;
        c.gpr[4] = 0x20;
        c.gpr[5] = 0x300;
        ps3_hle_call(ps3_compute_nid("cellSpursJobQueueSemaphoreTryAcquire"), &c);
        EXPECT_EQ(c.gpr[3], 0u);
    }
    EXPECT_EQ(err.take(),
              "[cellSpurs] cellSpursJobQueueSemaphoreTryAcquire(0x1, 0x20, 0x300): not built yet, answering CELL_OK\n");
}

TEST_F(HleTableCalls, ImportsWithoutAnyRowAnswerZero) {
    const uint32_t unresolved[] = {0x01220224, 0x0D3C22CE, 0x1872331B, 0x3A33C1FD, 0x42B23552, 0x44A20E79, 0x48BD97C7,
                                   0x4AE979DF, 0x4CEF342E, 0xBAEDF689, 0xD1CA0503, 0xEEC22809, 0xF25F197D, 0xFF299E03};
    kt::StdCapture err(2);
    std::string want;
    for (uint32_t nid : unresolved) {
        EXPECT_FALSE(ps3_hle_has(nid));
        ppu_context c = ctx();
        // Starts from a nonzero value, so the zero below must have been written by the call.
        c.gpr[3] = 0xFFFF;
        ps3_hle_call(nid, &c);
        EXPECT_EQ(c.gpr[3], 0u);
        // The longest line takes 33 bytes: 23 of text, 8 digits, the newline and the terminator.
        char line[48];
        snprintf(line, sizeof line, "[hle] unresolved NID 0x%08X\n", nid);
        want += line;
    }
    // One comparison for the whole run: each NID logs exactly one line, in call order.
    EXPECT_EQ(err.take(), want);
}

}  // namespace
