// The SPU side of the lock line: the list of SPU reservation holders. The
// lock line itself, the reservation bitmap and the notify that every store
// makes live in the core (runtime/core/vm_lockline.h); this module answers
// the notify's question of which holders lose their reservation.
#pragma once

#include <cstdint>

#include "runtime/core/vm_lockline.h"

struct spu_context;

// Under the lock line: marks the line of `ea`, arms the bitmap and adds
// `ctx` (when not null) to the reservation holders. The caller sets the
// context's reservation fields itself.
void spu_coh_reserve(spu_context* ctx, uint32_t ea);

// Drops `ctx` from the holders (takes the lock line). Owners call it after
// every run, before the context is freed or leaves scope.
void spu_coh_unregister(spu_context* ctx);
// Drops every holder whose record lies in [lo, hi) (memory about to go).
void spu_coh_forget_range(const void* lo, const void* hi);

// Installs the SPU runtime's answers to the guest store protocol (holders
// losing their reservations, raw-SPU registers). Start-up only.
void spu_install_vm_hooks(void);
