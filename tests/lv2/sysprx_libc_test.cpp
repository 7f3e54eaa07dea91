// Formatted output and the C-library functions on guest memory.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "text.h"
#include "runtime/lv2/sys_libc.h"

namespace {

using Libc = kt::GuestMemoryTest;
using kt::format;

constexpr uint32_t FMT = 0x01000000;     // format strings
constexpr uint32_t STR = 0x01010000;     // argument strings
constexpr uint32_t DST = 0x01020000;     // destinations
constexpr uint32_t SCRATCH = 0x01100000; // fuzz targets
constexpr uint32_t BAD = 0xE0000000;     // first address outside guest memory
// The answer of _sys_strncpy and _sys_strcat for null or out-of-range pointers, where other
// functions return the destination or 0.
constexpr uint64_t E_FAULT = 0x8001000D;

// Copies the terminator as well, hence size() + 1.
void put_string(uint32_t ea, const std::string& s) { kt::poke_bytes(ea, s.c_str(), s.size() + 1); }

// Stops at the first NUL or after max characters, so a missing terminator cannot make it read on
// without end.
std::string guest_string(uint32_t ea, size_t max = 65536) {
    std::string s;
    for (uint8_t c; s.size() < max && (c = kt::peek8(ea + (uint32_t)s.size())) != 0;) s += (char)c;
    return s;
}

// Argument slots are 64-bit integers, so a floating-point argument travels as the bit pattern of
// its double.
uint64_t dbits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

// Formats `fmt` (placed in guest memory) with the given slots.
std::string xq(const std::string& fmt, std::vector<uint64_t> slots, uint32_t limit = 4096) {
    put_string(FMT, fmt);
    xq_slots s = {slots.data(), (uint32_t)slots.size(), 0};
    // The 'Z' filling makes a terminator that was never written show up in the check below.
    std::vector<char> out(limit ? limit : 1, 'Z');
    uint32_t n = xq_format(out.data(), limit, FMT, &s);
    // The returned length leaves out the terminator, so it must stay strictly below the limit.
    EXPECT_LT(n, limit ? limit : 1u);
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

// Calls a library function with its eight register arguments, filling those a test leaves out with
// zero.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
              uint64_t e = 0, uint64_t f = 0, uint64_t g = 0, uint64_t h = 0) {
    return fn(a, b, c, d, e, f, g, h);
}

// Where the guest's formatting agrees with C, the expected text comes from the host's own printf;
// literals stand where the guest's rules are its own or the host call would have no defined
// result.
TEST_F(Libc, ConversionsMatchTheHostPrintf) {
    put_string(STR, "hello");
    put_string(STR + 0x100, "abcdef");
    // All ones in the low 32 bits only. %u and %lld both print it as 4294967295, because the
    // 64-bit conversion sees the zero upper half; %d looks at just the low word, so 0x1FFFFFFFF
    // prints as -1.
    const uint64_t m1 = 0xFFFFFFFFu;
    // Some rows pin down guest rules. %p prints 0x and eight uppercase digits of the low 32 bits
    // and ignores the width, so 0x1DEADBEEF under %-20p gives 0xDEADBEEF unpadded. A * before p
    // still uses up a slot, which is why the following %d prints 5 and not 0x12345. %Lf takes an
    // ordinary 64-bit double. Unknown conversions such as %k and %y vanish from the output, and so
    // does a lone % at the end.
    struct {
        const char* fmt;
        std::vector<uint64_t> slots;
        std::string want;
    } cases[] = {
        {"%d", {(uint32_t)-5}, format("%d", -5)},
        {"%i|%5d|%-5d|", {7, 42, 42}, format("%i|%5d|%-5d|", 7, 42, 42)},
        {"%+d % d %05d %.3d", {7, 7, (uint32_t)-42, 7}, format("%+d % d %05d %.3d", 7, 7, -42, 7)},
        {"%x %X %#x %#o %o", {0xDEADBEEF, 0xABC, 255, 8, 8}, format("%x %X %#x %#o %o", 0xDEADBEEFu, 0xABCu, 255u, 8u, 8u)},
        {"%u", {m1}, format("%u", 0xFFFFFFFFu)},
        {"%d", {0x1FFFFFFFFull}, "-1"},
        {"%hd %hu %hhd %hhu %hx", {0x12345, 0x1FFFF, 0x1FF, 0x1FF, 0xABCDEF},
         format("%hd %hu %hhd %hhu %hx", (short)0x2345, (unsigned short)0xFFFF, (signed char)-1, (unsigned char)0xFF,
                (unsigned short)0xCDEF)},
        {"%ld %lld %llx %lu", {(uint64_t)-3, 0x123456789ull, 0xFEDCBA9876543210ull, m1},
         format("%ld %lld %llx %lu", -3L, 0x123456789LL, 0xFEDCBA9876543210ULL, 0xFFFFFFFFUL)},
        {"%qd %jd %zu %td", {(uint64_t)-9, (uint64_t)-8, 1ull << 40, (uint64_t)-7},
         format("%lld %jd %zu %td", -9LL, (intmax_t)-8, (size_t)1 << 40, (ptrdiff_t)-7)},
        {"%lld", {m1}, "4294967295"},
        {"%c|%5c|%-3c|", {'A', 'b', 'c'}, format("%c|%5c|%-3c|", 'A', 'b', 'c')},
        {"%s|%10s|%-10s|%.3s", {STR, STR, STR, STR + 0x100}, format("%s|%10s|%-10s|%.3s", "hello", "hello", "hello", "abc")},
        {"%s", {0}, "(null)"},
        {"%f %5.2f %e %E", {dbits(3.14159), dbits(3.14159), dbits(-1234.5), dbits(0.000123)},
         format("%f %5.2f %e %E", 3.14159, 3.14159, -1234.5, 0.000123)},
        {"%g %G %#g %+.3e %010.3f", {dbits(1e-5), dbits(1e20), dbits(2.5), dbits(6.02e23), dbits(-3.5)},
         format("%g %G %#g %+.3e %010.3f", 1e-5, 1e20, 2.5, 6.02e23, -3.5)},
        {"%a %A %F %f", {dbits(1.0), dbits(-0.75), dbits(INFINITY), dbits(NAN)},
         format("%a %A %F %f", 1.0, -0.75, INFINITY, NAN)},
        {"%Lf", {dbits(2.25)}, format("%f", 2.25)},
        {"%p %08p %-20p|", {0x12345, 0x12345, 0x1DEADBEEFull}, "0x00012345 0x00012345 0xDEADBEEF|"},
        {"%*p|%d", {9, 0x12345, 5}, "0x00012345|5"},
        {"100%% %5%", {}, "100% %"},
        {"100%", {}, "100"},
        {"%*d|%-*d|%*d|%.*f", {6, 42, 4, 7, (uint32_t)-4, 9, 2, dbits(3.14159)},
         format("%*d|%-*d|%*d|%.*f", 6, 42, 4, 7, -4, 9, 2, 3.14159)},
        {"%.*d", {(uint32_t)-1, 5}, format("%.*d", -1, 5)},
        {"a%kb%yc", {1, 2}, "abc"},
    };
    for (auto& c : cases) EXPECT_EQ(xq(c.fmt, c.slots), c.want) << c.fmt;
}

TEST_F(Libc, LimitsCutTextAndConversionsAndNullFormatsGiveNothing) {
    EXPECT_EQ(xq("abcdef", {}, 4), "abc");
    // The limit counts the terminator, so 4 leaves room for three of the five digits.
    EXPECT_EQ(xq("%d", {12345}, 4), "123");
    // A conversion may be cut in its middle: "ab" and "123" fill the five characters, and "cd" is
    // lost.
    EXPECT_EQ(xq("ab%dcd", {12345}, 6), "ab123");
    EXPECT_EQ(xq("abc", {}, 1), "");
    EXPECT_EQ(xq("", {}, 16), "");
    // A specification that the format ends before completing prints nothing, though text in front
    // of it stays.
    EXPECT_EQ(xq("%", {}, 16), "");
    EXPECT_EQ(xq("x%-5", {}, 16), "x");
    char out[4] = "zzz";
    // A null format still terminates the buffer; with a capacity of zero, below, the result is 0
    // as well.
    EXPECT_EQ(xq_format(out, sizeof out, 0, nullptr), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(xq_format(out, 0, FMT, nullptr), 0u);
    // One conversion never yields more than 1,023 characters.
    EXPECT_EQ(xq("%2000d", {1}, 4096), std::string(1023, ' '));
}

TEST_F(Libc, SprintfAndSnprintfWriteIntoGuestMemory) {
    put_string(FMT, "v=%d s=%s");
    put_string(STR, "ok");
    // The result counts the nine characters written, without the terminator.
    EXPECT_EQ(call(_sys_sprintf, DST, FMT, 12, STR), 9u);
    EXPECT_EQ(guest_string(DST), "v=12 s=ok");

    put_string(FMT + 0x100, "abcdef");
    // Fills the destination with 'A' so that the byte just past the allowed size shows whether it
    // was touched.
    kt::poke32(DST, 0x41414141);
    kt::poke32(DST + 4, 0x41414141);
    // Returns the 3 characters stored, not the 6 the full text would need as C's snprintf does.
    EXPECT_EQ(call(_sys_snprintf, DST, 4, FMT + 0x100), 3u);
    EXPECT_EQ(kt::peek_bytes(DST, 5), std::string("abc\0A", 5));
    // Size 0 behaves as size 1 and still writes a terminator, which differs from C, where size 0
    // writes nothing. The second byte must stay 'A' in both cases.
    for (uint64_t size : {0ull, 1ull}) {
        kt::poke32(DST, 0x41414141);
        EXPECT_EQ(call(_sys_snprintf, DST, size, FMT + 0x100), 0u);
        EXPECT_EQ(kt::peek8(DST), 0u);
        EXPECT_EQ(kt::peek8(DST + 1), 'A');
    }
    EXPECT_EQ(call(_sys_sprintf, 0, FMT), 0u);
    EXPECT_EQ(call(_sys_snprintf, 0, 100, FMT), 0u);
}

TEST_F(Libc, PrintfAndTrapPrintTheirPrefixedText) {
    put_string(FMT, "n=%d\n");
    put_string(STR, "boom\n");
    kt::StdCapture out(1);
    // The result covers "n=5" and the newline; the "[PS3] " prefix is not counted.
    EXPECT_EQ(call(_sys_printf, FMT, 5), 4u);
    EXPECT_EQ(call(_sys_printf, 0), 0u);
    EXPECT_EQ(call(_sys_trap_process, STR), 0u);
    EXPECT_EQ(call(_sys_trap_process, 0), 0u);
    // Text may still sit in the stdio buffer, so it is pushed out before the capture is read.
    fflush(stdout);
    EXPECT_EQ(out.take(), "[PS3] n=5\n[PS3] [PS3] boom\n[PS3] (trap)\n");
}

TEST_F(Libc, ArgumentsBeyondTheRegistersComeFromTheCallersSaveArea) {
    // r4..r10 hold 7 conversions; the eighth lies at r1 + 112.
    ppu_context ctx{};
    ctx.gpr[1] = 0x02000000;
    kt::poke64(0x02000000 + 112, 88);
    kt::poke64(0x02000000 + 120, 99);
    put_string(FMT, "%d%d%d%d%d%d%d %d %d");
    // The eight parameters carry only r3 to r10, so the function has to find r1 through
    // g_active_ctx. The old pointer is put back because ctx lives on this test's stack.
    ppu_context* saved = g_active_ctx;
    g_active_ctx = &ctx;
    // Destination and format occupy r3 and r4 here, so 1 to 6 fill r5 to r10 and already the
    // seventh %d reads memory: 88 at r1 + 112, then 99 at r1 + 120, then 0 for the ninth. That
    // makes 8 + 3 + 2 = 13 characters.
    EXPECT_EQ(call(_sys_sprintf, DST, FMT, 1, 2, 3, 4, 5, 6), 13u);
    g_active_ctx = saved;
    EXPECT_EQ(guest_string(DST), "12345688 99 0");
}

TEST_F(Libc, BadGuestPointersNeverReachTheHost) {
    // %s outside guest memory, and a string that runs into the end of it.
    const uint32_t tail = BAD - 3;
    kt::poke_bytes(tail, "xyz", 3);
    // A string without terminator ends at the last byte of guest memory. The text "(bad ptr)"
    // stands in for an unreadable string and obeys the precision like any other, so %.2s leaves
    // "(b".
    EXPECT_EQ(xq("[%s][%s][%.2s]", {BAD, tail, 0xFFFFFFFF}), "[(bad ptr)][xyz][(b]");
    // A format that runs into the end of guest memory stops there.
    kt::poke_bytes(tail, "a%d", 3);
    std::vector<uint64_t> one = {7};
    xq_slots s = {one.data(), 1, 0};
    char out[64];
    // The conversion is the last thing before the end of memory and is still carried out: 'a' and
    // '7' make two characters.
    EXPECT_EQ(xq_format(out, sizeof out, tail, &s), 2u);
    EXPECT_STREQ(out, "a7");
    EXPECT_EQ(xq_format(out, sizeof out, BAD, &s), 0u);

    // %n stores the count so far in guest memory, and nowhere else.
    kt::poke32(DST, 0);
    // All ones beforehand, so reading back 3 proves that %lln writes all eight bytes.
    kt::poke64(DST + 8, ~0ull);
    // The two stores print nothing, so both see a count of 3. The four bytes at BAD - 2 would
    // cross the end of guest memory; that store is dropped and formatting carries on.
    EXPECT_EQ(xq("abc%n%lln|%n", {DST, DST + 8, BAD - 2}), "abc|");
    EXPECT_EQ(kt::peek32(DST), 3u);
    EXPECT_EQ(kt::peek64(DST + 8), 3u);

    // Destinations near the end of guest memory are cut at its end.
    put_string(FMT, "%s");
    put_string(STR, std::string(100, 'q'));
    // Ten bytes are left there, which hold nine of the hundred characters and the terminator at
    // BAD - 1. The huge size given to _sys_snprintf is cut the same way.
    EXPECT_EQ(call(_sys_sprintf, BAD - 10, FMT, STR), 9u);
    EXPECT_EQ(call(_sys_snprintf, BAD - 10, 0xFFFFFFFF, FMT, STR), 9u);
    EXPECT_EQ(kt::peek8(BAD - 1), 0u);
    EXPECT_EQ(call(_sys_sprintf, BAD, FMT, STR), 0u);

    // Widths and precisions from the guest cost bounded time and space.
    EXPECT_EQ(xq("%2000000000d|", {1}, 1100).size(), 1024u);
    EXPECT_EQ(xq("%*d", {0x7FFFFFFF, 1}, 100), std::string(99, ' '));
    // The 1,023-character bound covers the complete conversion: "1." takes two, leaving 1,021
    // zeros.
    EXPECT_EQ(xq("%.2000000000f", {dbits(1.0)}, 2048), "1." + std::string(1021, '0'));
}

TEST_F(Libc, RandomSpecificationsStayInsideTheirBuffers) {
    // A fixed seed makes a failure repeat with the same formats; the assertions print the format
    // that failed.
    std::mt19937_64 rng(12345);
    const char set[] = "-+ #0123456789.*lhLqjzt";
    // Mixes valid conversions with unknown letters and two non-text bytes. The indexing uses
    // sizeof minus one so that the terminating NUL is never picked, which would end the format
    // early.
    const char convs[] = "%sdioupxXcneEfFgGaAkyb\x01\xFF";
    put_string(STR, "a string argument");
    kt::poke_bytes(BAD - 4, "tail", 4);
    const uint64_t pointers[] = {0, STR, STR + 3, BAD - 4, BAD - 1, BAD, 0xFFFFFFFF, SCRATCH, SCRATCH + 0x1234};
    for (int iter = 0; iter < 4000; iter++) {
        std::string fmt;
        int parts = (int)(rng() % 8) + 1;
        for (int p = 0; p < parts; p++) {
            if (rng() % 3 == 0) fmt += (char)('a' + rng() % 26);
            fmt += '%';
            // Up to 41 random flag, digit and length characters give specifications far longer
            // than any sensible one, with huge widths and repeated stars.
            int n = (int)(rng() % 42);
            for (int k = 0; k < n; k++) fmt += set[rng() % (sizeof set - 1)];
            // About one specification in sixteen gets no conversion letter and runs into whatever
            // follows, or into the end of the format.
            if (rng() % 16) fmt += convs[rng() % (sizeof convs - 1)];
        }
        // Between none and eight slots, often fewer than the conversions and stars ask for, so
        // running out of arguments is covered too.
        std::vector<uint64_t> slots(rng() % 9);
        for (uint64_t& v : slots) {
            // A slot is a pointer at or near a boundary, a small number, a number from -1000000 to
            // 999999, or 64 random bits. Any of them may meet any conversion, so %s also gets
            // numbers and %f gets pointers.
            switch (rng() % 4) {
                case 0: v = pointers[rng() % (sizeof pointers / sizeof pointers[0])]; break;
                case 1: v = rng() % 100000; break;
                case 2: v = (uint64_t)(int64_t)(int32_t)(rng() % 2000000) - 1000000; break;
                default: v = rng(); break;
            }
            // %n may store through any slot: keep its targets in scratch memory.
            if (v >= 0x10000 && v < BAD && v != STR && v != STR + 3) v = SCRATCH + (v & 0xFFFF);
        }
        uint32_t limit = (uint32_t)(rng() % 3000);
        std::vector<char> out(limit ? limit : 1);
        put_string(FMT, fmt);
        xq_slots s = {slots.data(), (uint32_t)slots.size(), rng() % 2 ? (uint64_t)SCRATCH : 0};
        uint32_t n = xq_format(out.data(), limit, FMT, &s);
        // With a limit of 0 there is no room even for a terminator, so only the returned length
        // can be checked.
        if (limit) {
            ASSERT_LT(n, limit) << fmt;
            ASSERT_EQ(out[n], '\0') << fmt;
        } else {
            ASSERT_EQ(n, 0u);
        }
    }
}

TEST_F(Libc, StringFunctionsMatchTheHostOnGuestStrings) {
    put_string(STR, "apple");
    put_string(STR + 0x40, "apricot");
    put_string(STR + 0x80, "");
    EXPECT_EQ(call(_sys_strlen, STR), 5u);
    EXPECT_EQ(call(_sys_strlen, STR + 0x80), 0u);
    EXPECT_EQ(call(_sys_strlen, 0), 0u);
    // C fixes only the sign of a comparison result, so the tests reduce it to -1, 0 or 1 before
    // comparing with the host.
    auto sign = [](int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    EXPECT_EQ(sign((int32_t)call(_sys_strcmp, STR, STR + 0x40)), sign(strcmp("apple", "apricot")));
    EXPECT_EQ(sign((int32_t)call(_sys_strcmp, STR + 0x40, STR)), 1);
    EXPECT_EQ(call(_sys_strcmp, STR, STR), 0u);
    EXPECT_EQ(call(_sys_strncmp, STR, STR + 0x40, 2), 0u);
    EXPECT_EQ(sign((int32_t)call(_sys_strncmp, STR, STR + 0x40, 3)), -1);
    // A null operand gives -1 across all 64 bits, unlike the ordinary results, which are read as
    // 32-bit values.
    EXPECT_EQ((int64_t)call(_sys_strcmp, 0, STR), -1);
    EXPECT_EQ((int64_t)call(_sys_strncmp, STR, 0, 4), -1);

    EXPECT_EQ(call(_sys_strcpy, DST, STR), DST);
    EXPECT_EQ(guest_string(DST), "apple");
    // _sys_strcat and _sys_strncpy return a status, 0 for success, while _sys_strcpy and
    // _sys_strncat return the destination.
    EXPECT_EQ(call(_sys_strcat, DST, STR + 0x40), 0u);
    EXPECT_EQ(guest_string(DST), "appleapricot");
    EXPECT_EQ(call(_sys_strncat, DST, STR, 3), DST);
    EXPECT_EQ(guest_string(DST), "appleapricotapp");
    kt::poke_bytes(DST + 0x100, "XXXXXXXX", 8);
    // A count of 7 writes "apple" and pads with two NULs, leaving the eighth byte alone.
    EXPECT_EQ(call(_sys_strncpy, DST + 0x100, STR, 7), 0u);
    EXPECT_EQ(kt::peek_bytes(DST + 0x100, 8), std::string("apple\0\0X", 8));
    // A count shorter than the source writes no terminator: "apr" is followed by the 'l' that
    // remains of "apple".
    EXPECT_EQ(call(_sys_strncpy, DST + 0x100, STR + 0x40, 3), 0u);
    EXPECT_EQ(kt::peek_bytes(DST + 0x100, 4), "aprl");

    // Only the low byte of the fill value counts, so 0x1AB fills with 0xAB.
    EXPECT_EQ(call(_sys_memset, DST, 0x1AB, 4), DST);
    EXPECT_EQ(kt::peek32(DST), 0xABABABABu);
    EXPECT_EQ(call(_sys_memcpy, DST, STR + 0x40, 3), DST);
    EXPECT_EQ(kt::peek_bytes(DST, 4), "apr\xAB");
    EXPECT_EQ(call(_sys_memcmp, STR, STR + 0x40, 2), 0u);
    EXPECT_EQ(sign((int32_t)call(_sys_memcmp, STR, STR + 0x40, 3)), sign(memcmp("apple", "apricot", 3)));
    // Overlapping copies move the bytes as memmove does.
    put_string(DST, "123456");
    // The first copy turns "123456" into "121234"; the second moves that text up by one behind the
    // first '1', giving "1121234". A plain forward copy would overwrite source bytes, or the
    // terminator, before reading them.
    call(_sys_memcpy, DST + 2, DST, 4);
    call(_sys_strcpy, DST + 1, DST);
    EXPECT_EQ(guest_string(DST), "1121234");

    EXPECT_EQ(call(_sys_toupper, 'q'), (uint64_t)'Q');
    EXPECT_EQ(call(_sys_tolower, 'Q'), (uint64_t)'q');
    EXPECT_EQ(call(_sys_toupper, '7'), (uint64_t)'7');
    // Values that are not ASCII letters pass through unchanged, among them 100000, for which C's
    // tolower has no defined result.
    EXPECT_EQ(call(_sys_toupper, 0xE9), 0xE9u);
    EXPECT_EQ(call(_sys_tolower, 100000), 100000u);
    EXPECT_EQ((int64_t)call(_sys_toupper, (uint64_t)-1), -1);
}

TEST_F(Libc, NullArgumentsGiveTheDocumentedAnswers) {
    put_string(STR, "abc");
    // Functions that return the destination do so even when they copy nothing, so a null
    // destination yields 0 and a null source yields DST.
    EXPECT_EQ(call(_sys_strcpy, 0, STR), 0u);
    EXPECT_EQ(call(_sys_strcpy, DST, 0), DST);
    EXPECT_EQ(call(_sys_strncat, DST, 0, 5), DST);
    EXPECT_EQ(call(_sys_memset, 0, 1, 4), 0u);
    EXPECT_EQ(call(_sys_memcpy, DST, 0, 4), DST);
    EXPECT_EQ(call(_sys_strncpy, 0, STR, 4), E_FAULT);
    EXPECT_EQ(call(_sys_strncpy, DST, 0, 4), E_FAULT);
    EXPECT_EQ(call(_sys_strcat, 0, STR), E_FAULT);
    EXPECT_EQ(call(_sys_strcat, DST, 0), E_FAULT);
    EXPECT_EQ(call(_sys_memcmp, 0, STR, 4), 0u);
}

TEST_F(Libc, RangesLeavingGuestMemoryAreNotTouched) {
    kt::poke_bytes(BAD - 4, "abcd", 4);  // no terminator before the end
    put_string(STR, "0123456789");
    EXPECT_EQ(call(_sys_strlen, BAD - 4), 4u);
    EXPECT_EQ(call(_sys_strlen, BAD), 0u);
    // A copy that would run past the end is not made.
    EXPECT_EQ(call(_sys_strcpy, BAD - 4, STR), BAD - 4);
    EXPECT_EQ(kt::peek_bytes(BAD - 4, 4), "abcd");
    EXPECT_EQ(call(_sys_strcpy, DST, BAD - 4), DST);
    // Eight bytes do not fit into the four that are left; the call reports the fault, whereas
    // _sys_strcpy above just returns its destination.
    EXPECT_EQ(call(_sys_strncpy, BAD - 4, STR, 8), E_FAULT);
    EXPECT_EQ(call(_sys_strcat, BAD - 4, STR), E_FAULT);
    // The destination has no terminator before the end of memory, so there is no place to append
    // and it stays as it was.
    EXPECT_EQ(call(_sys_strncat, BAD - 4, STR, 2), BAD - 4);
    EXPECT_EQ(kt::peek_bytes(BAD - 4, 4), "abcd");
    // Two bytes would fit, but the range is refused as a whole and not shortened; the check for
    // "abcd" below would show a partial write.
    EXPECT_EQ(call(_sys_memset, BAD - 2, 0, 8), BAD - 2);
    EXPECT_EQ(call(_sys_memcpy, BAD - 2, STR, 8), BAD - 2);
    EXPECT_EQ(call(_sys_memcpy, DST, BAD - 2, 8), DST);
    EXPECT_EQ(call(_sys_memset, DST, 0, 0xFFFFFFFFull), DST);
    EXPECT_EQ(kt::peek_bytes(BAD - 4, 4), "abcd");
    EXPECT_EQ(call(_sys_memcmp, BAD - 2, STR, 8), 0u);
    // Comparisons read bytes past the end as NUL.
    EXPECT_NE(call(_sys_strcmp, BAD - 4, STR), 0u);
    // The strings match up to the end of memory and both continue as NUL there, so the large count
    // does no harm.
    EXPECT_EQ(call(_sys_strncmp, BAD - 4, BAD - 4, 100), 0u);
}

}  // namespace
