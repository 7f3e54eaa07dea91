// The SPU image open through the runtime's own guest-path translation: an
// image opened from a folder under the disc root, and a ".." path refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/cell_result.h"
#include "runtime/hle/fs/vfs_path.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"

namespace {

constexpr uint32_t kImg = 0x00A00000;
constexpr uint32_t kPath = 0x00AA0000;

class SpuImageOpen : public kt::GuestMemoryTest {};

TEST_F(SpuImageOpen, OpensUnderTheDiscRootAndRefusesDotDot) {
    kt::TempDir dir;
    kt::set_switch("PS3_VFS_ROOT", dir.path().c_str());
    spu_workload_install_hooks(sys_fs_translate_path);
    // One loadable segment of one word at LS 0x300, the entry.
    std::vector<uint8_t> elf(0x104, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    memcpy(elf.data(), ident, sizeof ident);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) elf[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    put32(0x18, 0x300);
    put32(0x1C, 52);
    elf[0x2B] = 32;
    elf[0x2D] = 1;
    put32(52, 1);
    put32(52 + 4, 0x100);
    put32(52 + 8, 0x300);
    put32(52 + 16, 4);
    put32(52 + 20, 4);
    FILE* f = fopen((dir.path() + "/prog.elf").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(elf.data(), 1, elf.size(), f);
    fclose(f);

    struct {
        const char* path;
        uint32_t code;
        uint32_t entry;
    } cases[] = {
        {"/dev_bdvd/prog.elf", CELL_OK, 0x300},
        {"/dev_bdvd/../prog.elf", CELL_ENOENT, 0},
        {"/dev_bdvd/sub/../prog.elf", CELL_ENOENT, 0},
    };
    for (const auto& k : cases) {
        kt::poke_bytes(kPath, k.path, strlen(k.path) + 1);
        EXPECT_EQ((uint32_t)kt::lv2_call(sys_spu_image_open_handler, {kImg, kPath}), k.code) << k.path;
        EXPECT_EQ(kt::peek32(kImg + 4), k.entry) << k.path;
    }
}

}  // namespace
