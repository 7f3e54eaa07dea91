// Words shared between guest PPU threads, SPU threads and polling waiters
// without a lock (the raw-SPU slots, the interrupt-thread table): loads
// acquire, stores release.
#pragma once

namespace spu_shared {

template <typename T>
T ld(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
void st(T& v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

}  // namespace spu_shared
