// Virtual memory against the host's real mappings, pointer checks, system
// information and file attributes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kit.h"
#include "runtime/core/compat/win32.h"

namespace {

// Reserves, commits, protects and frees pages, then compares what VirtualQuery reports with what
// was asked and what the memory really does. Sizes and offsets are multiples of the host page
// size, so the expectations do not depend on 4 KiB pages. A test usually reserves a region,
// changes part of it, queries on both sides of the change and releases the region at its base. The
// pointer checks use such a region as a source of known good and bad addresses, and the last two
// tests cover system information and file attributes.
const uint64_t kPage = (uint64_t)sysconf(_SC_PAGESIZE);

uint8_t* at(void* base, uint64_t offset) { return static_cast<uint8_t*>(base) + offset; }

// The 0xAB fill exposes a field that the call leaves unset, since no expected value looks like it.
// 48 is the size of the filled structure, which a successful query returns.
MEMORY_BASIC_INFORMATION query(const void* p) {
    MEMORY_BASIC_INFORMATION mbi;
    memset(&mbi, 0xAB, sizeof mbi);
    EXPECT_EQ(VirtualQuery(p, &mbi, sizeof mbi), 48u);
    return mbi;
}

TEST(VirtualMemory, NeighbouringReservationsStayTwoRegions) {
    // Two reservations side by side have the same host protection, and the
    // host's map shows them as one mapping.
    void* area = VirtualAlloc(nullptr, 32 * kPage, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(area, nullptr);
    // Reserving 32 pages and releasing them finds a free range, so that the two halves can then be
    // placed side by side at known addresses.
    ASSERT_TRUE(VirtualFree(area, 0, MEM_RELEASE));
    void* low = VirtualAlloc(area, 16 * kPage, MEM_RESERVE, PAGE_READWRITE);
    void* high = VirtualAlloc(at(area, 16 * kPage), 16 * kPage, MEM_RESERVE, PAGE_READONLY);
    ASSERT_EQ(low, area);
    ASSERT_EQ(high, at(area, 16 * kPage));
    for (void* base : {low, high}) {
        // Asked about page 3 of either half, the query must stop at that reservation's own
        // borders: 16 pages, not the 32 of the joined host mapping.
        MEMORY_BASIC_INFORMATION mbi = query(at(base, 3 * kPage));
        EXPECT_EQ(mbi.BaseAddress, base);
        EXPECT_EQ(mbi.AllocationBase, base);
        EXPECT_EQ(mbi.RegionSize, 16 * kPage);
    }
    EXPECT_TRUE(VirtualFree(low, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(high, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ReserveThenCommitPartOfIt) {
    void* p = VirtualAlloc(nullptr, 16 * kPage, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    // The address is not page-aligned; the query rounds it down to its page.
    MEMORY_BASIC_INFORMATION mbi = query(at(p, 5));
    EXPECT_EQ(mbi.BaseAddress, p);
    EXPECT_EQ(mbi.RegionSize, 16 * kPage);
    EXPECT_EQ(mbi.State, MEM_RESERVE);
    // Reserved pages report no access, whatever protection was requested; the request survives
    // only in AllocationProtect.
    EXPECT_EQ(mbi.Protect, PAGE_NOACCESS);
    EXPECT_EQ(mbi.AllocationBase, p);
    EXPECT_EQ(mbi.AllocationProtect, PAGE_READWRITE);  // as passed
    EXPECT_EQ(mbi.Type, MEM_PRIVATE);

    // Commit from inside page 2 over two pages' worth: pages 2 to 4.
    void* c = VirtualAlloc(at(p, 2 * kPage + 100), 2 * kPage, MEM_COMMIT, PAGE_READWRITE);
    // The start rounds down and the end rounds up: the range ends 100 bytes into page 4, so that
    // whole page is committed. The result is the rounded start, not the address passed in.
    EXPECT_EQ(c, at(p, 2 * kPage));
    *at(p, 4 * kPage + kPage - 1) = 0x5A;  // the last committed byte is writable

    // BaseAddress is the start of the run of like pages, page 2, although page 3 was asked about.
    // AllocationBase stays at the start of the reservation.
    mbi = query(at(p, 3 * kPage));
    EXPECT_EQ(mbi.BaseAddress, at(p, 2 * kPage));
    EXPECT_EQ(mbi.RegionSize, 3 * kPage);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    EXPECT_EQ(mbi.AllocationBase, p);
    EXPECT_EQ(mbi.AllocationProtect, PAGE_READWRITE);

    // The commit splits the 16 pages into runs of 2 reserved, 3 committed and 11 reserved, all
    // with the same allocation base.
    mbi = query(p);
    EXPECT_EQ(mbi.RegionSize, 2 * kPage);
    EXPECT_EQ(mbi.State, MEM_RESERVE);
    mbi = query(at(p, 5 * kPage));
    EXPECT_EQ(mbi.BaseAddress, at(p, 5 * kPage));
    EXPECT_EQ(mbi.RegionSize, 11 * kPage);
    EXPECT_EQ(mbi.AllocationBase, p);

    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    mbi = query(at(p, kPage));
    EXPECT_EQ(mbi.State, MEM_FREE);
    // For free memory the region starts at the queried page, so 15 of the 16 released pages remain
    // ahead of it.
    EXPECT_EQ(mbi.BaseAddress, at(p, kPage));
    EXPECT_EQ(mbi.Protect, PAGE_NOACCESS);
    EXPECT_GE(mbi.RegionSize, 15 * kPage);  // up to whatever maps next
    EXPECT_EQ(mbi.AllocationBase, nullptr);
    EXPECT_EQ(mbi.Type, 0u);
}

TEST(VirtualMemory, ReserveAtAnAddressAndWhereItIsTaken) {
    void* p = VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // The address is free again: a reservation there lands exactly there.
    void* q = VirtualAlloc(at(p, 123), kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    // The requested address is rounded down to its page, so the offset of 123 disappears.
    EXPECT_EQ(q, p);
    // Taken now: the host places a second one elsewhere, which is refused.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(q, kPage, MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
}

TEST(VirtualMemory, BadAllocationsFail) {
    void* p = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
    // `p` is a live reservation, so its rows fail on size or type alone: a zero size, no type, or
    // a type that VirtualAlloc does not take. In the last row the end wraps round to 89.
    struct { void* address; SIZE_T size; DWORD type; } cases[] = {
        {nullptr, kPage, MEM_COMMIT},  // commit needs an address
        {nullptr, 0, MEM_RESERVE},
        {p, 0, MEM_COMMIT},
        {p, kPage, 0},
        {p, kPage, MEM_DECOMMIT},
        {(void*)(uintptr_t)(UINT64_MAX - 10), 100, MEM_COMMIT},  // wraps
    };
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, PAGE_READWRITE), nullptr) << c.type;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.type;
    }
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST(VirtualMemory, ProtectionsMapToTheHostAndBack) {
    // The copy-on-write protections come back as their plain writable forms. State follows from
    // the protection: a page without access counts as reserved, any other as committed. 0x104
    // keeps only 0x04, which is PAGE_READWRITE.
    struct { DWORD asked, reported, state; } cases[] = {
        {PAGE_NOACCESS, PAGE_NOACCESS, MEM_RESERVE},
        {PAGE_READONLY, PAGE_READONLY, MEM_COMMIT},
        {PAGE_READWRITE, PAGE_READWRITE, MEM_COMMIT},
        {PAGE_WRITECOPY, PAGE_READWRITE, MEM_COMMIT},
        {PAGE_EXECUTE, PAGE_EXECUTE, MEM_COMMIT},
        {PAGE_EXECUTE_READ, PAGE_EXECUTE_READ, MEM_COMMIT},
        {PAGE_EXECUTE_READWRITE, PAGE_EXECUTE_READWRITE, MEM_COMMIT},
        {PAGE_EXECUTE_WRITECOPY, PAGE_EXECUTE_READWRITE, MEM_COMMIT},
        {0x00, PAGE_NOACCESS, MEM_RESERVE},
        {0x104, PAGE_READWRITE, MEM_COMMIT},  // only the low 8 bits count
    };
    void* p = VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_NOACCESS);
    for (auto& c : cases) {
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(at(p, kPage), kPage, c.asked, &old)) << c.asked;
        // The old protection is PAGE_READWRITE in every round, although the page starts without
        // access and later carries the previous row's protection. It is no record of what to
        // restore.
        EXPECT_EQ(old, PAGE_READWRITE);
        MEMORY_BASIC_INFORMATION mbi = query(at(p, kPage));
        EXPECT_EQ(mbi.Protect, c.reported) << c.asked;
        EXPECT_EQ(mbi.State, c.state) << c.asked;
        // The same translation must hold when the protection is given at allocation instead of
        // changed later.
        void* fresh = VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, c.asked);
        EXPECT_EQ(query(fresh).Protect, c.reported) << c.asked;
        VirtualFree(fresh, 0, MEM_RELEASE);
    }
    // The pointer for the old protection is required; without it the call is refused.
    EXPECT_FALSE(VirtualProtect(p, kPage, PAGE_READWRITE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST(VirtualMemory, DecommitDropsContentsAndReleaseNeedsTheBase) {
    void* p = VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    *at(p, kPage) = 0x77;
    EXPECT_TRUE(VirtualFree(at(p, kPage), kPage, MEM_DECOMMIT));
    EXPECT_EQ(query(at(p, kPage)).State, MEM_RESERVE);
    EXPECT_EQ(query(p).State, MEM_COMMIT);
    // Committing the page again makes it usable, but its old 0x77 is gone and it reads as zero.
    VirtualAlloc(at(p, kPage), kPage, MEM_COMMIT, PAGE_READWRITE);
    EXPECT_EQ(*at(p, kPage), 0);

    // The region has 4 pages, so decommitting 2 from page 3 would end at page 5. Each row must
    // fail without changing the region, which is still used below.
    struct { void* address; SIZE_T size; DWORD type; } bad[] = {
        {at(p, kPage), 0, MEM_RELEASE},             // not the base
        {at(p, 3 * kPage), 2 * kPage, MEM_DECOMMIT},  // runs past the region
        {p, 0, 0x1234},
        {nullptr, 0, MEM_RELEASE},
        {&bad, 0, MEM_DECOMMIT},  // not made here
    };
    for (auto& c : bad) {
        SetLastError(0);
        EXPECT_FALSE(VirtualFree(c.address, c.size, c.type)) << c.type;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.type;
    }
    EXPECT_TRUE(VirtualFree(p, 0, MEM_DECOMMIT));  // size 0: the rest of it
    EXPECT_EQ(query(at(p, 3 * kPage)).State, MEM_RESERVE);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // After the release the address is no longer the base of a region, so a second release fails.
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, QueryOfMemoryNotMadeHere) {
    int local = 0;
    MEMORY_BASIC_INFORMATION mbi = query(&local);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    // Memory that came from elsewhere has no reservation to name, so the start of its mapping
    // serves as the allocation base.
    EXPECT_EQ(mbi.AllocationBase, mbi.BaseAddress);
    EXPECT_EQ(mbi.AllocationProtect, PAGE_READWRITE);
    EXPECT_LE((uintptr_t)mbi.BaseAddress, (uintptr_t)&local);
    EXPECT_GT((uintptr_t)mbi.BaseAddress + mbi.RegionSize, (uintptr_t)&local);

    SetLastError(0);
    EXPECT_EQ(VirtualQuery(&local, nullptr, 48), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One byte less than the 48-byte structure is refused outright; there is no partial answer.
    EXPECT_EQ(VirtualQuery(&local, &mbi, 47), 0u);
    // Above every mapping: free, one page.
    mbi = query((void*)(uintptr_t)0xFFFFFFFFFFFFF000ull);
    EXPECT_EQ(mbi.State, MEM_FREE);
    EXPECT_EQ(mbi.RegionSize, kPage);
}

TEST(PointerChecks, FollowCommittedAndProtectedRegions) {
    // The layout for the table: page 0 is read-write, page 1 read-only and page 2 only reserved.
    uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(p, kPage, MEM_COMMIT, PAGE_READWRITE);
    VirtualAlloc(p + kPage, kPage, MEM_COMMIT, PAGE_READONLY);
    // A range is bad as soon as one of its bytes is. A page-long range from p + 10 ends 10 bytes
    // into page 1, so it can be read but not written. A length of zero is good even at null, and a
    // range that wraps past the top of the address space is bad.
    struct { const void* at; ULONG_PTR len; BOOL bad_read, bad_write; } cases[] = {
        {p, kPage, FALSE, FALSE},
        {p + 10, kPage, FALSE, TRUE},       // runs into the read-only page
        {p + kPage, kPage, FALSE, TRUE},
        {p + kPage, kPage + 1, TRUE, TRUE}, // one byte into the reserved page
        {p + 2 * kPage, 1, TRUE, TRUE},
        {nullptr, 1, TRUE, TRUE},
        {p, 0, FALSE, FALSE},
        {nullptr, 0, FALSE, FALSE},
        {p, (ULONG_PTR)0 - (uintptr_t)p + 1, TRUE, TRUE},  // wraps
    };
    for (auto& c : cases) {
        EXPECT_EQ(IsBadReadPtr(c.at, c.len), c.bad_read) << (const void*)c.at << "+" << c.len;
        EXPECT_EQ(IsBadWritePtr((LPVOID)c.at, c.len), c.bad_write) << (const void*)c.at << "+" << c.len;
    }
    EXPECT_FALSE(IsBadCodePtr((const void*)&query));
    EXPECT_TRUE(IsBadCodePtr(p + 2 * kPage));
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST(SystemInfo, PageSizeProcessorsAndBounds) {
    SYSTEM_INFO si;
    memset(&si, 0xAB, sizeof si);
    GetSystemInfo(&si);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(si.dwPageSize, kPage);
    // The granularity equals the page size, so a reservation can start on any page; Windows itself
    // uses 64 KiB steps.
    EXPECT_EQ(si.dwAllocationGranularity, kPage);
    EXPECT_EQ((uint64_t)(uintptr_t)si.lpMinimumApplicationAddress, kPage);
    EXPECT_EQ((uint64_t)(uintptr_t)si.lpMaximumApplicationAddress, 0x7FFFFFFFFFFFull);
    EXPECT_EQ(si.dwNumberOfProcessors, (DWORD)cpus);
    // One bit per processor, so 8 processors give 0xFF. Shifting a 64-bit value by 64 is undefined
    // in C++, hence the separate all-ones case.
    EXPECT_EQ(si.dwActiveProcessorMask, cpus >= 64 ? ~(DWORD_PTR)0 : ((DWORD_PTR)1 << cpus) - 1);
    GetSystemInfo(nullptr);  // ignored
}

TEST(FileAttributes, DirectoryFileAndMissing) {
    kt::TempDir dir;
    std::string file = dir.path() + "/gate";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(GetFileAttributesA(dir.path().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA((dir.path() + "/missing").c_str()), INVALID_FILE_ATTRIBUTES);
    // A null path gives the same answer as a missing file.
    EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
