// Rows whose handler is named apart from the row (hle_NAME): the table keeps
// the row's name and NID and calls the renamed handler.
#include <string>

#include "kit.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "tools/gen_hle_nids/hle_table_gen.h"

namespace {

// Parses a small row list and renders it as C source. The NID must come from the row's name:
// cellFsOpen keeps 0x718BF5F8 although the function called is hle_cellFsOpen.
TEST(HleNames, RowNamedApartKeepsItsNameAndNidAndCallsItsHandler) {
    hle_rows rows;
    std::string err;
    ASSERT_TRUE(hle_rows_parse("library x\ncellFsOpen hle_cellFsOpen\ncellFsClose\ncontext a b\n", &rows, &err))
        << err;
    ASSERT_EQ(rows.libraries.size(), 1u);
    EXPECT_EQ(rows.libraries[0].second, (std::vector<std::string>{"cellFsOpen", "cellFsClose"}));
    std::string table = hle_table_render(rows);
    EXPECT_NE(table.find("\nuint64_t hle_cellFsOpen(PS3_HLE_PARAMS);\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n    {0x718BF5F8u, \"cellFsOpen\", hle_cellFsOpen},\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n    {0x2CB51F0Du, \"cellFsClose\", cellFsClose},\n"), std::string::npos) << table;
    // The leading space keeps hle_cellFsOpen( from matching, so this finds only a declaration
    // under the bare row name, which must not be there.
    EXPECT_EQ(table.find(" cellFsOpen("), std::string::npos) << table;
}

// Covers a handler with another name, an extra word after a correct handler, and a name repeated
// with and without a handler. Line numbers in the errors count from 1, with the library line as
// the first.
TEST(HleNames, GeneratorRefusesAHandlerNamedOtherwise) {
    struct { const char* text; const char* error; } cases[] = {
        {"library x\ncellFsOpen fs_open\ncontext a b\n",
         "line 2: handler of cellFsOpen must be hle_cellFsOpen: cellFsOpen fs_open"},
        {"library x\ncellFsOpen hle_cellFsOpen x\ncontext a b\n",
         "line 2: handler of cellFsOpen must be hle_cellFsOpen: cellFsOpen hle_cellFsOpen x"},
        {"library x\ncellFsOpen\ncellFsOpen hle_cellFsOpen\ncontext a b\n", "line 3: name given twice: cellFsOpen"},
    };
    for (const auto& k : cases) {
        hle_rows rows;
        std::string err;
        EXPECT_FALSE(hle_rows_parse(k.text, &rows, &err)) << k.text;
        EXPECT_EQ(err, k.error) << k.text;
    }
}

TEST(HleNames, RenamedDefaultHandlerLogsTheRowsName) {
    kt::guest_memory_init();
    // Guest memory has to exist before the dispatch below, because the dispatcher saves the TOC on
    // the guest stack at r1 + 40.
    ppu_hle_init();
    ppu_context c{};
    c.gpr[1] = 0x0FEFF000;
    // Starts at 1, so the 0 expected at the end is the handler's answer and not an untouched
    // register.
    c.gpr[3] = 1;
    c.gpr[4] = 2;
    c.gpr[5] = 3;
    kt::StdCapture err(2);
    ps3_hle_call(ps3_compute_nid("cellAudioQuit"), &c);
    EXPECT_EQ(err.take(), "[cellAudio] cellAudioQuit(0x1, 0x2, 0x3): not built yet, answering CELL_OK\n");
    EXPECT_EQ(c.gpr[3], 0u);
}

}  // namespace
