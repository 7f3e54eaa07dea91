// The test kit: process-wide guest memory, big-endian peek and poke, exact
// capture of standard output and error, and environment switches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/core/vm.h"

namespace kt {

// Reserves the guest space once per process and sets the bound the runner
// sets (0xE0000000). Safe to call from every test.
void guest_memory_init();

// Fixture for tests that touch guest memory.
class GuestMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { guest_memory_init(); }
};

// Big-endian guest values, through the checked range helper; an address
// outside guest memory fails the current test.
void poke8(uint32_t ea, uint8_t v);
void poke16(uint32_t ea, uint16_t v);
void poke32(uint32_t ea, uint32_t v);
void poke64(uint32_t ea, uint64_t v);
uint8_t peek8(uint32_t ea);
uint16_t peek16(uint32_t ea);
uint32_t peek32(uint32_t ea);
uint64_t peek64(uint32_t ea);
void poke_bytes(uint32_t ea, const void* src, size_t n);
std::string peek_bytes(uint32_t ea, size_t n);

// Captures everything written to a file descriptor (1 or 2) from
// construction until take(), including output of C stdio and of other
// threads. The stream is restored on take() or destruction.
class StdCapture {
public:
    explicit StdCapture(int fd);
    ~StdCapture();
    StdCapture(const StdCapture&) = delete;
    StdCapture& operator=(const StdCapture&) = delete;
    std::string take();
    // What was written so far, leaving the capture in place.
    std::string peek();
    // Waits (at most timeout_ms) until the captured text contains `text`.
    bool wait_for(const std::string& text, int timeout_ms = 60000);

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// Sets (value non-null) or removes an environment switch until the end of
// the current test (or, set outside a test, of the current suite; outside
// any suite, for the process): the variable then gets its old value back.
// The runtime reads many switches once per process and caches them: a test
// that needs one read with its own value runs alone (KT_NEEDS_FRESH_PROCESS, fresh_process.h).
void set_switch(const char* name, const char* value);

// Installs the diagnostics' hooks, as the composition root does at start;
// tests of diagnostic output call it before the code under test runs
// (tests/diag, kit/diag_kit.cpp).
void install_diagnostics();

// The source tree, for fixtures kept beside the tests.
std::string source_dir();

// A fresh empty directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kt
