// Leaves the lv2 event-queue table as a scope found it: queues made inside
// the scope and still live at its end are destroyed then (for fixtures whose
// code under test makes queues of its own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "lv2_call.h"
#include "runtime/lv2/sys_event.h"

namespace kt {

class EventQueueSweep {
public:
    static constexpr uint32_t k_ids = 128;
    EventQueueSweep() {
        for (uint32_t id = 1; id <= k_ids; id++) gen_[id] = sys_event_queue_generation(id);
    }
    ~EventQueueSweep() {
        for (uint32_t id = 1; id <= k_ids; id++) {
            const uint32_t gen = sys_event_queue_generation(id);
            if (gen != 0 && gen != gen_[id]) lv2_call(sys_event_queue_destroy, {id});
        }
    }
    EventQueueSweep(const EventQueueSweep&) = delete;
    EventQueueSweep& operator=(const EventQueueSweep&) = delete;

private:
    uint32_t gen_[k_ids + 1] = {};
};

}  // namespace kt
