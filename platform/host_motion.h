// Device motion, after the platform's motion manager: the device's own
// gravity, user acceleration and rotation rate, delivered on a serial
// queue. This host has no motion hardware: the manager reports itself
// unavailable and never delivers.
#pragma once

struct host_device_motion {
    double gravity[3];            // g, device frame
    double user_acceleration[3];  // g
    double rotation_rate[3];      // radians per second
};

struct host_motion_manager;

typedef void (*host_device_motion_fn)(void* user, const host_device_motion* motion);

host_motion_manager* host_motion_manager_create(void);
// Stops the updates first.
void host_motion_manager_destroy(host_motion_manager* m);
bool host_motion_device_available(const host_motion_manager* m);
void host_motion_set_update_interval(host_motion_manager* m, double seconds);
// Starts updates in the reference frame with an arbitrary x axis and a
// vertical z axis, fn(user, motion) running on the serial queue `queue`.
// False, nothing started, without device motion.
bool host_motion_start_updates(host_motion_manager* m, int queue, host_device_motion_fn fn, void* user);
bool host_motion_updates_active(const host_motion_manager* m);
void host_motion_stop_updates(host_motion_manager* m);
