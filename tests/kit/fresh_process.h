// For a test that needs what the runtime reads or does once per process
// (a switch it caches, the first id a table hands out): the test is skipped,
// not failed, when the process runs other tests too. ctest runs each test
// in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include "kit.h"

#ifndef KT_NEEDS_FRESH_PROCESS
#define KT_NEEDS_FRESH_PROCESS(what)                                                                 \
    do {                                                                                             \
        if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)                             \
            GTEST_SKIP() << "needs a fresh process (" << (what) << " once per process); ctest runs it alone"; \
    } while (0)
#endif
