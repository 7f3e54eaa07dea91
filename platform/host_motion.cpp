// Device motion on a host without motion hardware.
#include "platform/host_motion.h"

struct host_motion_manager {
    double interval_s;
};

// The caller owns the manager and gives it back through host_motion_manager_destroy. The interval
// starts at a sixtieth of a second.
host_motion_manager* host_motion_manager_create(void) { return new host_motion_manager{1.0 / 60.0}; }

void host_motion_manager_destroy(host_motion_manager* m) {
    // A null manager passes: the stop ignores its argument and delete accepts null.
    host_motion_stop_updates(m);
    delete m;
}

bool host_motion_device_available(const host_motion_manager*) { return false; }

void host_motion_set_update_interval(host_motion_manager* m, double seconds) {
    if (m) m->interval_s = seconds;
}

bool host_motion_start_updates(host_motion_manager*, int, host_device_motion_fn, void*) { return false; }

bool host_motion_updates_active(const host_motion_manager*) { return false; }

void host_motion_stop_updates(host_motion_manager*) {}
