// cellSysmodule: loaded flags of the two number ranges, the extended calls'
// permission table and the request log lines.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Checks the module load, unload and query calls by their answers and by the lines they print. A
// scenario is a named list of steps, each a call, a module number and the expected answer, and one
// parameterised test plays the steps in order through a shared call helper. The loaded flags
// outlive a single call and a single test, so the fixture clears them after each scenario. Two
// further tests stand outside the table: one sweeps the extended range to find which numbers the
// Ex unload accepts, the other compares the printed request lines.
uint64_t cellSysmoduleLoadModule(PS3_HLE_PARAMS);
uint64_t cellSysmoduleUnloadModule(PS3_HLE_PARAMS);
uint64_t cellSysmoduleIsLoaded(PS3_HLE_PARAMS);
uint64_t cellSysmoduleLoadModuleEx(PS3_HLE_PARAMS);
uint64_t cellSysmoduleUnloadModuleEx(PS3_HLE_PARAMS);
uint64_t cellSysmoduleIsLoadedEx(PS3_HLE_PARAMS);

namespace {

// Answer for a number that has no module or that the Ex call does not permit; UNLOADED is for an
// accepted number whose flag is clear.
constexpr uint32_t UNKNOWN = 0x80012002u;
constexpr uint32_t UNLOADED = 0x80012003u;

using fn = uint64_t (*)(PS3_HLE_PARAMS);

uint64_t call(fn f, uint32_t id) { return f(id, 0, 0, 0, 0, 0, 0, 0); }

struct step {
    fn f;
    uint32_t id;
    // 0 means done for a load or unload, and loaded for a query. The 64-bit result is compared
    // whole, so stray upper bits fail the step.
    uint32_t want;
};

struct scenario {
    const char* name;
    std::vector<step> steps;
};

const fn Load = cellSysmoduleLoadModule, Unload = cellSysmoduleUnloadModule, IsLoaded = cellSysmoduleIsLoaded;
const fn LoadEx = cellSysmoduleLoadModuleEx, UnloadEx = cellSysmoduleUnloadModuleEx,
         IsLoadedEx = cellSysmoduleIsLoadedEx;

// Unloads every module the scenario left loaded, in both number ranges.
class Sysmodule : public ::testing::TestWithParam<scenario> {
protected:
    void TearDown() override {
        // The unloads print request lines; capturing descriptor 1 keeps these 512 calls out of the
        // test output.
        kt::StdCapture quiet(1);
        for (uint32_t id = 0; id < 0x100; id++) {
            // Answers are ignored: a number that is not loaded or unknown simply reports so.
            call(Unload, id);
            call(Unload, 0xF000 + id);
        }
    }
};

TEST_P(Sysmodule, EachCallAnswersAsTheConsole) {
    const scenario& s = GetParam();
    // Later steps depend on the flags earlier ones set, so order matters. A mismatch does not stop
    // the run, and the index tells which step failed.
    for (size_t i = 0; i < s.steps.size(); i++)
        EXPECT_EQ(call(s.steps[i].f, s.steps[i].id), s.steps[i].want) << "step " << i;
}

// LoadTwiceUnloadTwice shows a flag, not a count: after two loads of 21 the first unload answers 0
// and the second UNLOADED. In NumbersWithoutAModule, 0x1000F035 must not be cut to its low 16
// bits, so 0xF035 is still unloaded afterwards. Each name becomes part of the gtest test name, so
// it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sysmodule,
    ::testing::Values(
        scenario{"LoadTwiceUnloadTwice",
                 {{Load, 21, 0}, {Load, 21, 0}, {IsLoaded, 21, 0}, {Unload, 21, 0}, {Unload, 21, UNLOADED},
                  {IsLoaded, 21, UNLOADED}}},
        scenario{"ExtendedNumberLoaded", {{IsLoaded, 0xF035, UNLOADED}, {Load, 0xF035, 0}, {IsLoaded, 0xF035, 0}}},
        scenario{"NumbersWithoutAModule",
                 {{IsLoaded, 0x0100, UNKNOWN}, {Load, 0x0100, UNKNOWN}, {Unload, 0xEFFF, UNKNOWN},
                  {Load, 0xF100, UNKNOWN}, {Load, 0x1000F035, UNKNOWN}, {IsLoaded, 0xF035, UNLOADED}}},
        // The two ranges keep their own flags: 0x35 is not 0xF035.
        scenario{"RangesApart", {{Load, 0x35, 0}, {IsLoaded, 0xF035, UNLOADED}, {Load, 0xF0FF, 0},
                                 {IsLoaded, 0xFF, UNLOADED}, {IsLoaded, 0xF0FF, 0}}},
        scenario{"ExLoadRefusesSomePermittedNumbers",
                 {{LoadEx, 0xF020, UNKNOWN}, {LoadEx, 0xF024, UNKNOWN}, {LoadEx, 0xF03E, UNKNOWN},
                  {Load, 0xF020, 0}, {UnloadEx, 0xF020, 0}, {UnloadEx, 0xF020, UNLOADED}}},
        scenario{"ExCallsTakeOnlyExtendedNumbers",
                 {{LoadEx, 0x0015, UNKNOWN}, {UnloadEx, 0x0015, UNKNOWN}, {IsLoadedEx, 0x0015, UNKNOWN},
                  {LoadEx, 0xF006, UNKNOWN}, {IsLoadedEx, 0xF057, UNKNOWN}, {IsLoadedEx, 0xF000, UNLOADED}}},
        scenario{"PlainLoadSeenByEx", {{Load, 0xF045, 0}, {IsLoadedEx, 0xF045, 0}, {UnloadEx, 0xF045, 0},
                                       {IsLoaded, 0xF045, UNLOADED}}},
        scenario{"ExLoadSeenByPlain", {{LoadEx, 0xF005, 0}, {IsLoaded, 0xF005, 0}, {LoadEx, 0xF056, 0},
                                       {IsLoadedEx, 0xF056, 0}}}),
    [](const ::testing::TestParamInfo<scenario>& i) { return std::string(i.param.name); });

// The numbers the Ex unload accepts (it answers "not loaded" for them and
// "unknown" for the rest) are exactly the permitted ones.
TEST(SysmodulePermissions, ExUnloadAcceptsExactlyThePermittedNumbers) {
    const std::set<uint32_t> permitted = {
        0xF005, 0xF00A, 0xF010, 0xF013, 0xF019, 0xF01B, 0xF01D, 0xF01E, 0xF020, 0xF021, 0xF022, 0xF023, 0xF024,
        0xF026, 0xF028, 0xF029, 0xF02A, 0xF02B, 0xF02C, 0xF02E, 0xF02F, 0xF030, 0xF032, 0xF033, 0xF034, 0xF035,
        0xF036, 0xF039, 0xF03A, 0xF03D, 0xF03E, 0xF03F, 0xF040, 0xF041, 0xF043, 0xF044, 0xF045, 0xF046, 0xF047,
        0xF048, 0xF049, 0xF04A, 0xF04D, 0xF04E, 0xF04F, 0xF050, 0xF051, 0xF052, 0xF054, 0xF055, 0xF056};
    // A set drops duplicates, so a number typed twice in the list shows up here as a smaller size.
    ASSERT_EQ(permitted.size(), 51u);
    std::set<uint32_t> accepted;
    for (uint32_t id = 0xF000; id <= 0xF0FF; id++) {
        const uint64_t r = call(UnloadEx, id);
        // This relies on nothing in the range being loaded: a loaded module would answer 0 and
        // fail the check for UNKNOWN.
        if (r == UNLOADED) accepted.insert(id);
        else EXPECT_EQ(r, UNKNOWN) << std::hex << id;
    }
    EXPECT_EQ(accepted, permitted);
}

TEST(SysmoduleLog, RequestsNameTheirModule) {
    kt::StdCapture out(1);
    call(Load, 21);
    call(IsLoaded, 0xF035);
    call(Unload, 0x0100);
    call(LoadEx, 0xF020);  // refused without a line
    call(IsLoadedEx, 0x0015);
    call(IsLoadedEx, 0xF045);
    // The whole text is compared, so order and absent lines count. Plain calls print even for the
    // unknown 0x0100, the refused Ex calls for 0xF020 and 0x0015 print nothing, and an accepted Ex
    // query prints under the plain name IsLoaded.
    EXPECT_EQ(out.take(),
              "[cellSysmodule] LoadModule(id=0x0015 'CELL_SYSMODULE_SYSUTIL')\n"
              "[cellSysmodule] IsLoaded(id=0xF035 'CELL_SYSMODULE_SYSUTIL_NP_TROPHY')\n"
              "[cellSysmodule] UnloadModule(id=0x0100 'UNKNOWN')\n"
              "[cellSysmodule] IsLoaded(id=0xF045 'UNKNOWN')\n");
}

}  // namespace
