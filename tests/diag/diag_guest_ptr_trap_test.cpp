/*
 * Loads low guest addresses as raw host pointers and checks what the trap reports and how the
 * process then ends. Each death-test body runs in a child, so the fault kills only that child. The
 * bodies reset the signal actions before installing the trap, because the way the child ends
 * depends on the handler that was in place before it.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "kit.h"
#include "runtime/diag/ps3_guest_ptr_trap.h"

namespace {

// A guest address taken for a host pointer, as a firmware function that
// forgets vm_base would.
__attribute__((noinline)) uint32_t load_untranslated(uintptr_t guest) {
    // The callers drop the result; volatile keeps the compiler from removing the load, and with it
    // the fault.
    return *reinterpret_cast<volatile uint32_t*>(guest);
}

// Death tests start from the default actions, whatever the test process
// (or a sanitizer) had installed.
void default_actions() {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

TEST(GuestPtrTrapDeathTest, AnUntranslatedGuestPointerIsNamedAndEndsBySigsegv) {
    EXPECT_EXIT(
        {
            default_actions();
            ps3_install_guest_ptr_trap();
            load_untranslated(0x30000040);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\[ps3\\] guest-pointer trap armed \\([0-9]+ MB of the low 4 GB reserved\\)\n"
        "\n\\[ps3\\] UNTRANSLATED GUEST POINTER: access of guest 0x30000040 as a host address\n"
        "      \\(an HLE function dereferenced a pointer parameter without vm_base\\)\n"
        "      guest caller: \\?\n");
}

void previous_handler(int sig) {
    const char text[] = "previous handler\n";
    ssize_t w = write(2, text, sizeof text - 1);
    (void)w;
    // SIGSEGV is 11 on Linux, so the child exits with 41, a code that tells this handler's ending
    // apart from death by signal.
    _exit(40 + sig % 10);
}

TEST(GuestPtrTrapDeathTest, APreviousHandlerStillRunsAfterTheReport) {
    EXPECT_EXIT(
        {
            default_actions();
            signal(SIGSEGV, previous_handler);
            ps3_install_guest_ptr_trap();
            ps3_install_guest_ptr_trap();  // a second install changes nothing
            load_untranslated(0x20000000);
        },
        ::testing::ExitedWithCode(40 + SIGSEGV % 10),
        "UNTRANSLATED GUEST POINTER: access of guest 0x20000000 as a host address\n(.*\n)*previous handler\n$");
}

TEST(GuestPtrTrapDeathTest, NotArmedWhenSwitchedOff) {
    EXPECT_EXIT(
        {
            default_actions();
            kt::set_switch("PS3_NO_GUEST_PTR_TRAP", "");
            ps3_install_guest_ptr_trap();
            fprintf(stderr, "installed\n");
            load_untranslated(0x30000040);
        },
        ::testing::KilledBySignal(SIGSEGV), "^installed\n$");
}

}  // namespace
