// The launcher's settings turned into the environment the runtime reads
// once at game start, and the runtime calls that act at once.
#pragma once

#include <cstdint>

// What the translation asks of the device; tests give their own.
struct runtime_env_host {
    void* user;
    uint64_t (*physical_memory)(void* user);  // bytes
};

// The real device.
extern const runtime_env_host g_runtime_env_device;

// applyRuntimeEnvironment: writes the PS3_* settings (each with
// overwrite; PS3_MUTE is removed when muting is off), sets the host mute
// switch, starts the texture override and prints the "[settings]" line
// (and the "[DIAG]" line with advanced logs) on standard error. Once per
// process, at game start; null host: the device.
void apply_runtime_environment(const runtime_env_host* host);

// The prompt style a stored telvoro.buttonPrompts value gives: the named
// style, else ("auto") the controllers' detected one when any is
// connected, else PlayStation.
int runtime_env_prompt_style(const char* stored, int controllers, int detected_style);

// The PS3_LANG value of a stored telvoro.language ("auto" or null: the
// first preferred language's supported prefix, else "en").
void runtime_env_language(const char* stored, char* out, unsigned size);
