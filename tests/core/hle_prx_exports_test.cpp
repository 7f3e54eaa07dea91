/*
 * Loads small hand-made modules into guest memory and checks the copied image, the functions
 * handed to the register callback, the NID-to-address export registry and the messages on stderr.
 * Refused loads must return an all-zero result. The registry outlives a single load, so the
 * fixture resets it before and after each test, together with the list filled by the callback. The
 * last test covers reading an image file from disk.
 */
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/prx_exports.h"

namespace {

std::vector<std::pair<uint32_t, ppu_fn>> g_registered;
// Stands in for the real register function and keeps the address and order of each call.
void record_register(uint32_t addr, ppu_fn fn) { g_registered.push_back({addr, fn}); }
void guest_fn(ppu_context*) {}

// Runs without guest memory, which a process reserves once.
TEST(PrxLoad, RefusesToLoadBeforeGuestMemoryExists) {
    KT_NEEDS_FRESH_PROCESS("guest memory not yet reserved");
    uint8_t image[4] = {1, 2, 3, 4};
    prx_module mod = {"m", 0x100000, image, 4, nullptr, 0, nullptr, 0};
    kt::StdCapture err(2);
    prx_load_result r = prx_load_module(&mod, record_register);
    EXPECT_EQ(err.take(), "[prx] load failed: vm_base not initialized (call vm_init before loading PRX modules)\n");
    // A refused load returns zero in all four fields, checked here as one sum.
    EXPECT_EQ(r.ok + r.funcs + r.base + r.size, 0u);
}

class PrxModules : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        g_registered.clear();
        prx_exports_reset();
    }
    void TearDown() override { prx_exports_reset(); }
};

TEST_F(PrxModules, NullOrEmptyModulesAreRefused) {
    uint8_t image[4] = {};
    prx_module no_image = {"m", 0x100000, nullptr, 4, nullptr, 0, nullptr, 0};
    prx_module empty = {"m", 0x100000, image, 0, nullptr, 0, nullptr, 0};
    // The casts give the list one element type, which a bare nullptr beside two pointers would not
    // allow to be deduced.
    for (const prx_module* m : {(const prx_module*)nullptr, (const prx_module*)&no_image, (const prx_module*)&empty}) {
        kt::StdCapture err(2);
        prx_load_result r = prx_load_module(m, record_register);
        EXPECT_EQ(err.take(), "[prx] load failed: null/empty module\n");
        EXPECT_EQ(r.ok + r.funcs + r.base + r.size, 0u);
    }
}

TEST_F(PrxModules, LoadCopiesTheImageRegistersFunctionsAndRecordsExports) {
    uint8_t image[0x20];
    for (int i = 0; i < 0x20; i++) image[i] = (uint8_t)(0xA0 + i);
    // The middle entry has no function and must be passed over, giving funcs=2/3 in the message
    // and two calls of the callback.
    prx_module_func funcs[] = {{0x200000, 0, guest_fn, "a"}, {0x200010, 0, nullptr, "skipped"}, {0x200020, 0, guest_fn, "b"}};
    // NID 0 is not recorded, so three entries give exports=2. The others resolve to base plus
    // offset: 0x200000 + 0x8 = 0x200008.
    prx_module_export exports[] = {{0x1111, 0x8}, {0, 0x10}, {0x2222, 0x18}};
    prx_module mod = {"libsre", 0x200000, image, sizeof image, funcs, 3, exports, 3};
    // An unknown NID resolves to 0, so the address found after the load comes from this module.
    EXPECT_EQ(prx_resolve_export(0x1111), 0u);
    kt::StdCapture err(2);
    prx_load_result r = prx_load_module(&mod, record_register);
    EXPECT_EQ(err.take(), "[prx] loaded libsre       base=0x00200000 size=32 (0x20) funcs=2/3 exports=2\n");
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(r.funcs, 2u);
    EXPECT_EQ(r.base, 0x200000u);
    EXPECT_EQ(r.size, 32u);
    EXPECT_EQ(kt::peek_bytes(0x200000, sizeof image), std::string((char*)image, sizeof image));
    ASSERT_EQ(g_registered.size(), 2u);
    EXPECT_EQ(g_registered[0].first, 0x200000u);
    EXPECT_EQ(g_registered[1].first, 0x200020u);
    EXPECT_EQ(prx_resolve_export(0x1111), 0x200008u);
    EXPECT_EQ(prx_resolve_export(0x2222), 0x200018u);
    EXPECT_EQ(prx_resolve_export(0), 0u);
    EXPECT_EQ(prx_export_registry_count(), 2u);
}

TEST_F(PrxModules, ALaterExportOfTheSameNidOnlyMovesItsAddress) {
    uint8_t image[0x10] = {};
    prx_module_export first[] = {{0x1111, 0x4}};
    prx_module_export again[] = {{0x1111, 0x8}};
    // A module without a name is loaded all the same and shown as "?".
    prx_module a = {nullptr, 0x300000, image, sizeof image, nullptr, 0, first, 1};
    prx_module b = {"b", 0x400000, image, sizeof image, nullptr, 0, again, 1};
    kt::StdCapture err(2);
    prx_load_module(&a, nullptr);
    prx_load_module(&b, nullptr);
    EXPECT_EQ(err.take(),
              "[prx] loaded ?            base=0x00300000 size=16 (0x10) funcs=0/0 exports=1\n"
              "[prx] loaded b            base=0x00400000 size=16 (0x10) funcs=0/0 exports=1\n");
    EXPECT_EQ(prx_export_registry_count(), 1u);
    // The newer module takes over the NID, 0x400000 + 0x8, while the registry count stays at 1.
    EXPECT_EQ(prx_resolve_export(0x1111), 0x400008u);
}

TEST_F(PrxModules, WithoutARegisterFunctionNoFunctionIsRegistered) {
    uint8_t image[0x10] = {};
    prx_module_func funcs[] = {{0x300000, 0, guest_fn, "a"}, {0x300004, 0, guest_fn, "b"}};
    // The export array is null although its count says 5: the pointer decides, so nothing is read
    // and exports=0 is reported.
    prx_module mod = {"m", 0x300000, image, sizeof image, funcs, 2, nullptr, 5};
    kt::StdCapture err(2);
    prx_load_result r = prx_load_module(&mod, nullptr);
    EXPECT_EQ(err.take(), "[prx] loaded m            base=0x00300000 size=16 (0x10) funcs=0/2 exports=0\n");
    EXPECT_EQ(r.funcs, 0u);
}

TEST_F(PrxModules, AFullRegistryDropsNewNidsWithAMessageAndStillCountsThem) {
    uint8_t image[0x10] = {};
    std::vector<prx_module_export> exports;
    // One more export than the registry holds, 2049 for 2048 places. The last NID, 0x10000 + 0x800
    // = 0x10800, is the one dropped. The offsets run far past the 16-byte image, so resolving is
    // plain addition to the base.
    for (uint32_t i = 0; i < PRX_EXPORT_MAX + 1; i++) exports.push_back({0x10000 + i, 4 * i});
    prx_module mod = {"big", 0x300000, image, sizeof image, nullptr, 0, exports.data(), (uint32_t)exports.size()};
    kt::StdCapture err(2);
    prx_load_module(&mod, nullptr);
    EXPECT_EQ(err.take(),
              "[prx] export registry full, dropping NID 0x00010800\n"
              "[prx] loaded big          base=0x00300000 size=16 (0x10) funcs=0/0 exports=2049\n");
    EXPECT_EQ(prx_export_registry_count(), PRX_EXPORT_MAX);
    // The last entry that fits is still intact at 0x300000 + 4 * 2047 = 0x301FFC.
    EXPECT_EQ(prx_resolve_export(0x10000 + PRX_EXPORT_MAX - 1), 0x300000u + 4 * (PRX_EXPORT_MAX - 1));
    EXPECT_EQ(prx_resolve_export(0x10000 + PRX_EXPORT_MAX), 0u);
}

// A module placed past the end of guest memory would be copied outside the
// reservation: it is refused, and nothing of it is registered or recorded.
TEST_F(PrxModules, AnImageOutsideGuestMemoryIsRefused) {
    uint8_t image[0x20] = {};
    prx_module_func funcs[] = {{0xDFFFFFF0, 0, guest_fn, "a"}};
    prx_module_export exports[] = {{0x1111, 0}};
    // The image would end at 0xE0000010. That sum still fits in 32 bits, so the refusal here does
    // not depend on detecting a wrapped address.
    prx_module mod = {"far", 0xDFFFFFF0, image, sizeof image, funcs, 1, exports, 1};
    kt::StdCapture err(2);
    prx_load_result r = prx_load_module(&mod, record_register);
    EXPECT_EQ(err.take(), "[prx] load failed: image 0xDFFFFFF0+0x20 lies outside guest memory\n");
    EXPECT_EQ(r.ok + r.funcs + r.base + r.size, 0u);
    // The range check has to come before registration, or the callback would already hold an
    // address with no image behind it.
    EXPECT_TRUE(g_registered.empty());
    EXPECT_EQ(prx_resolve_export(0x1111), 0u);
}

TEST(PrxImageFile, ReadsWholeFilesAndRefusesMissingOrEmptyOnes) {
    kt::TempDir dir;
    std::string full = dir.path() + "/mod.prx", empty = dir.path() + "/empty.prx", missing = dir.path() + "/none.prx";
    // The literal is split after \x7F because E is a hex digit and would be read into the escape.
    // The explicit length 7 keeps the text from ending at its zero byte.
    std::ofstream(full, std::ios::binary) << std::string("\x7F" "ELF\0\1\2", 7);
    std::ofstream(empty, std::ios::binary);
    kt::StdCapture err(2);
    uint32_t size = 0;
    uint8_t* buf = prx_image_load_file(full.c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::string((char*)buf, 7), std::string("\x7F" "ELF\0\1\2", 7));
    // The buffer belongs to the caller, who releases it with free.
    free(buf);
    // The size pointer is optional.
    buf = prx_image_load_file(full.c_str(), nullptr);
    EXPECT_NE(buf, nullptr);
    free(buf);
    // A marker value: a failed read must leave the caller's size as it was.
    size = 99;
    EXPECT_EQ(prx_image_load_file(empty.c_str(), &size), nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(prx_image_load_file(missing.c_str(), &size), nullptr);
    // Only the missing file gives a message; the empty one is refused silently.
    EXPECT_EQ(err.take(), "[prx] cannot open image '" + missing + "'\n");
}

}  // namespace
