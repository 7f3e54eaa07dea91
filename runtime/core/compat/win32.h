// The Win32 subset the runtime is written against: threads, events,
// semaphores, waitable timers, waits, last-error codes, file attributes,
// virtual memory and vectored exception handling, under their Win32 names
// and conventions, on POSIX threads and the host kernel.
//
// Functions that succeed return TRUE or a handle; on failure FALSE, a null
// handle or the documented failure value, with a Win32 error code in the
// calling thread's last-error value. A handle is the address of the
// object's record; 0, -1 and -2 are never object handles (-2 stands for the
// current thread where a function accepts it). All waits are measured on
// the monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t DWORD64;
// Fixed at 32 bits as in Win32; the host's long is 64 bits on LP64 systems and would change record
// layouts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint32_t UINT;
typedef int32_t HRESULT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* LPLONG;
// Wide strings are UTF-16 code units, so literals need the u prefix; L literals use wchar_t, which
// is a different type.
typedef char16_t WCHAR;
typedef const char* LPCSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;

// Both views share the same eight bytes. On a little-endian host a QuadPart of -10000000 reads as
// LowPart 0xFF676980 and HighPart -1.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// A 64-bit count of 100 ns units since 1601 in two halves, joined as high << 32 | low. The struct
// is only 4-byte aligned, so it should not be read through a uint64_t pointer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
// Differs from LPTHREAD_START_ROUTINE only in its return type, yet calling one through the other's
// pointer type is undefined, so the two must be kept apart.
typedef unsigned (*_beginthreadex_proc_type)(void*);
typedef void (*PTIMERAPCROUTINE)(LPVOID, DWORD, DWORD);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
// Same bits as INFINITE, but that one is passed in as a time-out and this one comes back as a
// result.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// Sizes the arrays on the stack of WaitForMultipleObjects. Results WAIT_OBJECT_0 + index reach at
// most 63, well short of WAIT_TIMEOUT at 258.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// Win32 reports this as the exit code of a running thread, so a thread that really exits with 259
// looks as if it were still running.
constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_TIMEOUT = 1460;
// ERROR_INVALID_HANDLE wrapped as an HRESULT: failure bit, facility 7 for Win32 and code 6 in the
// low 16 bits. The cast makes it negative, which is how failure is tested.
constexpr HRESULT E_HANDLE = (HRESULT)0x80070006u;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// The same value as INVALID_HANDLE_VALUE, so a test against that constant cannot tell a failed
// call from this pseudo-handle.
inline HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }
inline HANDLE GetCurrentThread(void) { return (HANDLE)(intptr_t)-2; }

// Has every bit set, FILE_ATTRIBUTE_DIRECTORY included, so compare with this value before testing
// single attributes; otherwise a missing path passes for a directory.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
constexpr DWORD TH32CS_SNAPTHREAD = 0x4;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// Lies outside the priority range, because -1 and 0 are valid priorities and cannot signal
// failure.
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;

// Allocation types are bits: reserving and committing in one call passes MEM_RESERVE | MEM_COMMIT,
// 0x3000.
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD MEM_FREE = 0x10000;
constexpr DWORD MEM_PRIVATE = 0x20000;

// Each protection is a single bit, but they are alternatives: read and write access is
// PAGE_READWRITE, not a combination of smaller rights.
constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

// The 48-byte memory information record.
struct MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    // The protection given when the region was first allocated; Protect is the one in force now,
    // and the two part after a VirtualProtect.
    DWORD AllocationProtect;
    // Makes the padding explicit: two pointers and two DWORDs put RegionSize at 8 + 8 + 4 + 4 =
    // 24.
    DWORD Reserved0;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
    DWORD Reserved1;
};
// Callers may rely on the Win32 layout, so a changed field type or order stops the build here.
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48, "memory information record");
static_assert(offsetof(MEMORY_BASIC_INFORMATION, RegionSize) == 24, "memory information record");
static_assert(offsetof(MEMORY_BASIC_INFORMATION, Type) == 40, "memory information record");
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    // One bit per processor, so it can describe at most 64 of them on a 64-bit host.
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    // In Win32, reservations start on multiples of this, which may be larger than the page size.
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

// The 28-byte thread entry of a thread snapshot.
struct THREADENTRY32 {
    // By Win32 convention the caller sets this to sizeof(THREADENTRY32) before the first
    // Thread32First.
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
};
static_assert(sizeof(THREADENTRY32) == 28, "thread entry");
typedef THREADENTRY32* LPTHREADENTRY32;

// Register state of the host processor, named as Win32 names it there.
constexpr DWORD CONTEXT_CONTROL = 0x1;
constexpr DWORD CONTEXT_INTEGER = 0x2;
// CONTEXT_CONTROL | CONTEXT_INTEGER. These small values lack the processor bits of the Win32
// constants, so code must use the names and not literal numbers.
constexpr DWORD CONTEXT_FULL = 0x3;
struct CONTEXT {
    DWORD ContextFlags;
#if defined(__x86_64__)
    DWORD EFlags;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
#elif defined(__aarch64__)
    DWORD Cpsr;
    // Holds X0 to X30; the stack pointer has its own field because register number 31 is not a
    // general register.
    DWORD64 X[31];  // X29 is the frame pointer, X30 the link register
    DWORD64 Sp;
    DWORD64 Pc;
#endif
};
typedef CONTEXT* PCONTEXT;
typedef CONTEXT* LPCONTEXT;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    // A further record when exceptions are nested, forming a chain that ends in null.
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    // Only the first NumberParameters entries carry data. For an access violation Win32 puts the
    // kind of access in entry 0 (0 read, 1 write, 8 execute) and the address in entry 1.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;

struct EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    // The state the thread resumes with after EXCEPTION_CONTINUE_EXECUTION, so a handler that
    // skips or repairs an instruction edits it here.
    PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;

typedef LONG (*PVECTORED_EXCEPTION_HANDLER)(PEXCEPTION_POINTERS);
typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS);

constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;
// Passes the exception on to the next handler.
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
// The leading 8 marks a warning where the other codes here start with C for an error, so a test on
// the top bits alone treats this one differently.
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;

// Last error.
void SetLastError(DWORD code);
// Meaningful only straight after a call that reports failure; the waits leave the old value in
// place when they succeed.
DWORD GetLastError(void);

// Events.
HANDLE CreateEventA(void* attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
// Takes the name before the flags, and the CREATE_EVENT bits replace the two BOOLs of
// CreateEventA: 0x3 means manual-reset and initially set.
HANDLE CreateEventExA(void* attributes, LPCSTR name, DWORD flags, DWORD access);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Frees waiters already inside a wait: all of them for a manual-reset event, one for an auto-reset
// event.
BOOL PulseEvent(HANDLE event);

// Semaphores.
HANDLE CreateSemaphoreA(void* attributes, LONG initial_count, LONG maximum_count, LPCSTR name);
HANDLE CreateSemaphoreW(void* attributes, LONG initial_count, LONG maximum_count, LPCWSTR name);
HANDLE CreateSemaphoreExA(void* attributes, LONG initial_count, LONG maximum_count, LPCSTR name,
                          DWORD flags, DWORD access);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

// Waitable timers.
HANDLE CreateWaitableTimerA(void* attributes, BOOL manual_reset, LPCSTR name);
HANDLE CreateWaitableTimerW(void* attributes, BOOL manual_reset, LPCWSTR name);
// Win32 due times are in 100 ns units: negative is relative to now, positive an absolute time. The
// period is in milliseconds, and 0 means one shot.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms,
                      PTIMERAPCROUTINE completion, LPVOID completion_arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// Handles.
BOOL CloseHandle(HANDLE object);
// A duplicate holds its own reference, so closing the source handle leaves the object alive.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);

// Waits.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// The alertable flag is ignored, so it behaves exactly as WaitForSingleObject.
DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds);
// TRUE does not prove that the value changed; callers loop until it does. Sizes other than 1, 2, 4
// and 8 fail with ERROR_INVALID_PARAMETER.
BOOL WaitOnAddress(volatile void* address, PVOID compare_address, SIZE_T size, DWORD milliseconds);
void WakeByAddressAll(PVOID address);
void WakeByAddressSingle(PVOID address);

// Threads.
HANDLE CreateThread(void* attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id);
// By convention returns 0 on failure, unlike _beginthread with its -1.
uintptr_t _beginthreadex(void* security, unsigned stack_size, _beginthreadex_proc_type start, void* arglist,
                         unsigned initflag, unsigned* thrdaddr);
// The attribute lets the compiler drop code after the call, so an implementation must never
// return.
[[noreturn]] void ExitThread(DWORD exit_code);
[[noreturn]] void _endthreadex(unsigned exit_code);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Win32 returns the previous suspend count, so 0 is a success and 0xFFFFFFFF the failure.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
DWORD SetThreadIdealProcessor(HANDLE thread, DWORD ideal_processor);
// An HRESULT, not a BOOL: zero or above is success, so testing it for truth inverts the answer.
HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
DWORD GetPriorityClass(HANDLE process);
BOOL GetThreadContext(HANDLE thread, LPCONTEXT context);
BOOL SetThreadContext(HANDLE thread, const CONTEXT* context);
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);
BOOL GetThreadTimes(HANDLE thread, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user);
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
BOOL Thread32First(HANDLE snapshot, LPTHREADENTRY32 entry);
BOOL Thread32Next(HANDLE snapshot, LPTHREADENTRY32 entry);

// Files.
DWORD GetFileAttributesA(LPCSTR path);

// Virtual memory.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old_protection);
// Returns the number of bytes written to info, 0 on failure.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);
void GetSystemInfo(LPSYSTEM_INFO info);
// The sense is inverted: TRUE means the range cannot be read.
BOOL IsBadReadPtr(const void* p, ULONG_PTR length);
BOOL IsBadWritePtr(LPVOID p, ULONG_PTR length);
BOOL IsBadCodePtr(const void* p);

// Exceptions.
PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
ULONG RemoveVectoredExceptionHandler(PVOID handle);
// Returns the filter it replaces, so a caller can chain to it or restore it later.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Introspection for diagnostics and tests: the reference count of a live
// object (0 when the handle is not one).
int32_t w32_handle_refs(HANDLE object);

// The wall clock in nanoseconds since 1970, used for file times and for
// absolute timer due times only. A hook replaces it (null: the host's).
extern uint64_t (*w32_wall_clock_hook)(void);
