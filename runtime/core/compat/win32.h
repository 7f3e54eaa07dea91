// The Win32-style threading layer the runtime is written against.
// Provisional: thread creation and handle release only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef DWORD (*LPTHREAD_START_ROUTINE)(void* param);

// Starts `start(param)` on a new host thread (stack_size 0: the default
// stack); a null handle when the host refuses. The thread id output, when
// given, is set to 0.
HANDLE CreateThread(void* attributes, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* param, DWORD flags, DWORD* thread_id);
BOOL CloseHandle(HANDLE handle);
