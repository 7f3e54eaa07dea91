// Waiting for a compat-layer waiter to hold a handle.
#pragma once

#include <gtest/gtest.h>

#include "runtime/core/compat/win32.h"
#include "waits.h"

namespace kt {

// Waits until h has `refs` references, i.e. until a waiter holds it; a
// handle that never gets there fails the current test.
inline void wait_for_refs(HANDLE h, int32_t refs) {
    EXPECT_TRUE(eventually([&] { return w32_handle_refs(h) == refs; })) << "references stayed " << w32_handle_refs(h);
}

}  // namespace kt
