// The composition root: the one place that sees every layer and binds them
// together at start-up. It is the top floor, above the application shell
// (target kestrune_root): nothing below includes it but the executable's
// main().
//
// What it installs, each into the layer that calls through it: the
// diagnostics' hooks (first, before anything is loaded), the runner's
// steps (the title's patches, PARAM.SFO, the registrations in their fixed
// order, shutdown), the frame clock's real services, the core's hooks into
// the kernel, the GCM layer and the SPU runtime, and the kernel's hooks into
// the file system, RSX, the SPU runtime and the system library's
// neighbouring libraries.
#pragma once

// Installs every record. Once, before the runner starts.
void kestrune_compose(void);

// The frame clock's real services (frame_clock_services.cpp).
void kestrune_install_frame_clock(void);

// The generated firmware registration table (hle_table.cpp), and
// ppu_hle_init_table on it.
void ppu_hle_register_all(void);
void ppu_hle_init(void);
