/*
 * Gives tests access to guest memory, captured output, environment switches and scratch
 * directories. Guest values pass through one range check and are byte-swapped on the way. A
 * capture points the descriptor at a temporary file and reads that file back. Switch changes are
 * remembered per test or per suite, and a listener registered with the test framework undoes them
 * when that scope ends.
 */
#include "kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "waits.h"

namespace kt {

void guest_memory_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_TRUE(vm_reserve()) << "guest space reservation failed";
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    });
}

// A bad range is reported without aborting: pokes then write nothing, and peeks give zero or an
// empty string.
static uint8_t* at(uint32_t ea, size_t n) {
    uint8_t* p = vm_host_range(ea, n);
    EXPECT_NE(p, nullptr) << "guest range 0x" << std::hex << ea << "+" << n << " outside guest memory";
    return p;
}

void poke8(uint32_t ea, uint8_t v) { if (uint8_t* p = at(ea, 1)) *p = v; }
void poke16(uint32_t ea, uint16_t v) { v = vm_bswap16(v); if (uint8_t* p = at(ea, 2)) memcpy(p, &v, 2); }
void poke32(uint32_t ea, uint32_t v) { v = vm_bswap32(v); if (uint8_t* p = at(ea, 4)) memcpy(p, &v, 4); }
void poke64(uint32_t ea, uint64_t v) { v = vm_bswap64(v); if (uint8_t* p = at(ea, 8)) memcpy(p, &v, 8); }
uint8_t peek8(uint32_t ea) { uint8_t* p = at(ea, 1); return p ? *p : 0; }
uint16_t peek16(uint32_t ea) { uint16_t v = 0; if (uint8_t* p = at(ea, 2)) memcpy(&v, p, 2); return vm_bswap16(v); }
uint32_t peek32(uint32_t ea) { uint32_t v = 0; if (uint8_t* p = at(ea, 4)) memcpy(&v, p, 4); return vm_bswap32(v); }
uint64_t peek64(uint32_t ea) { uint64_t v = 0; if (uint8_t* p = at(ea, 8)) memcpy(&v, p, 8); return vm_bswap64(v); }

void poke_bytes(uint32_t ea, const void* src, size_t n) {
    if (uint8_t* p = at(ea, n)) memcpy(p, src, n);
}

std::string peek_bytes(uint32_t ea, size_t n) {
    uint8_t* p = at(ea, n);
    return p ? std::string(reinterpret_cast<char*>(p), n) : std::string();
}

StdCapture::StdCapture(int fd) : fd_(fd) {
    // Text still buffered in stdio belongs to the old destination, so it is flushed before the
    // switch.
    fflush(nullptr);
    char path[] = "/tmp/kestrune-capture-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) return;
    // The open descriptor keeps the file alive, so it needs no later removal, even if the test
    // crashes.
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

StdCapture::~StdCapture() { take(); }

std::string StdCapture::take() {
    // Makes a second take(), and the destructor after a take(), do nothing.
    if (saved_ < 0) return {};
    // Must precede the restore, or buffered text would reach the real stream instead of the
    // capture.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
    // The redirected descriptor shares this file offset, which the writes left at the end.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(file_);
    file_ = -1;
    return out;
}

std::string StdCapture::peek() {
    if (file_ < 0) return {};
    fflush(nullptr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Reads by explicit offset, because moving the shared one would make later output overwrite
    // what was captured.
    while ((n = pread(file_, buf, sizeof buf, off)) > 0) {
        out.append(buf, (size_t)n);
        off += n;
    }
    return out;
}

bool StdCapture::wait_for(const std::string& text, int timeout_ms) {
    return eventually([&] { return peek().find(text) != std::string::npos; }, std::chrono::milliseconds(timeout_ms));
}

namespace {

// What set_switch changed, per scope: the test running, the suite (its
// SetUpTestSuite), or the process (none of them).
struct SavedSwitch {
    std::string name;
    bool had;
    std::string value;
};

// Index 0 holds the running test's changes, 1 the suite's.
std::vector<SavedSwitch>& saved_switches(int scope) {
    static std::vector<SavedSwitch> scopes[2];
    return scopes[scope];
}

void restore_switches(int scope) {
    auto& saved = saved_switches(scope);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
        else unsetenv(it->name.c_str());
    }
    saved.clear();
}

class SwitchRestorer : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { restore_switches(0); }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { restore_switches(1); }
};

// Listens from the start of the process in every program that sets switches.
const bool s_restorer_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SwitchRestorer);
    return true;
}();

}  // namespace

void set_switch(const char* name, const char* value) {
    (void)s_restorer_installed;
    auto* unit = ::testing::UnitTest::GetInstance();
    // In SetUpTestSuite a suite is current but no test is, so the change lasts for the whole
    // suite. With neither, nothing is saved.
    int scope = unit->current_test_info() ? 0 : unit->current_test_suite() ? 1 : -1;
    if (scope >= 0) {
        auto& saved = saved_switches(scope);
        bool known = false;
        for (const auto& s : saved) known |= s.name == name;
        // Only the first change in a scope is saved. If a variable is unset, then set to "1" and
        // later "0" in one test, the record still says it was absent, and the test's end removes
        // it.
        if (!known) {
            const char* old = getenv(name);
            saved.push_back({name, old != nullptr, old ? old : ""});
        }
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

std::string source_dir() {
    const char* d = getenv("KESTRUNE_SOURCE_DIR");
    return d ? d : KT_SOURCE_DIR;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kestrune-test-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error code, a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kt
