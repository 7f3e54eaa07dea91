// File attributes and the system information record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/host_memory.h"
#include "runtime/core/compat/win32_objects.h"

// Answers file attribute and system information queries from stat, sysconf and the host's page
// size; a path that cannot be examined gives INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(LPCSTR path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return INVALID_FILE_ATTRIBUTES;
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    memset(info, 0, sizeof *info);
    uint64_t page = host_page_size();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the count is unknown.
    if (cpus < 1) cpus = 1;
#if defined(__x86_64__)
    info->wProcessorArchitecture = 9;  // AMD64
#elif defined(__aarch64__)
    info->wProcessorArchitecture = 12;  // ARM64
#endif
    info->dwPageSize = (DWORD)page;
    info->lpMinimumApplicationAddress = (LPVOID)(uintptr_t)page;
    info->lpMaximumApplicationAddress = (LPVOID)(uintptr_t)0x7FFFFFFFFFFFull;
    // One bit per processor: 8 give 0xFF. Shifting a 64-bit value by 64 is undefined, so larger
    // counts take the full mask directly.
    info->dwActiveProcessorMask = cpus >= 64 ? ~(DWORD_PTR)0 : ((DWORD_PTR)1 << cpus) - 1;
    info->dwNumberOfProcessors = (DWORD)cpus;
    info->dwAllocationGranularity = (DWORD)page;
}
