// For a test that needs what the runtime reads or does once per process
// (a switch it caches, the first id a table hands out): the test is skipped,
// not failed, when the process runs other tests too. ctest runs each test
// in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include "kit.h"

namespace kt {

// Whether this process runs other tests besides the current one: for a
// check that holds only where the process's first call is the test's.
inline bool sharing_process() { return ::testing::UnitTest::GetInstance()->test_to_run_count() > 1; }

}  // namespace kt

#ifndef KT_NEEDS_FRESH_PROCESS
#define KT_NEEDS_FRESH_PROCESS(what)                                                                 \
    do {                                                                                             \
        if (::kt::sharing_process())                                                                 \
            GTEST_SKIP() << "needs a fresh process (" << (what) << " once per process); ctest runs it alone"; \
    } while (0)
#endif
