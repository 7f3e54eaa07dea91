// Keyboard and mouse events of an SDL window, fed to cellKb and cellMouse
// port 0. SDL's scancodes are the USB HID key codes the keyboard library
// indexes.
#pragma once

// Drains the keyboard and mouse events from SDL's queue into the
// libraries; nothing while SDL's event subsystem is not initialised.
// On the main queue.
void sdl_input_pump(void);

// Pumps every 8 ms on the main queue's timer.
void sdl_input_start(void);
