// The cellSsl firmware library: no certificates exist; random numbers come
// from the host's random source.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

namespace {

// Answers the guest's certificate queries with fixed values and fills its random-number requests
// from the host kernel. One flag pairs Init with End: a second Init or an End without Init gets an
// error, and the other calls do not consult it. Results go out through guest addresses, and an
// unusable one is either skipped or answered with an error, depending on the call.
bool s_ssl_initialized = false;

bool guest_word(uint64_t ea) { return (uint32_t)ea && vm_host_range((uint32_t)ea, 4); }

}  // namespace

uint64_t cellSslInit(uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSsl] Init(poolSize=%u)\n", (uint32_t)size);
    if (s_ssl_initialized) return cell_plain_code(CELL_SSL_ERROR_ALREADY_INITIALIZED);
    s_ssl_initialized = true;
    return CELL_OK;
}

uint64_t cellSslEnd(PS3_HLE_PARAMS) {
    printf("[cellSsl] End()\n");
    if (!s_ssl_initialized) return cell_plain_code(CELL_SSL_ERROR_NOT_INITIALIZED);
    s_ssl_initialized = false;
    return CELL_OK;
}

uint64_t cellSslCertificateLoader(uint64_t flags, uint64_t, uint64_t, uint64_t required, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    printf("[cellSsl] CertificateLoader(flags=0x%llX)\n", (unsigned long long)flags);
    if (guest_word(required)) vm_hle_write32((uint32_t)required, 0);
    return CELL_OK;
}

uint64_t cellSslCertGetSerialNumber(uint64_t, uint64_t serial, uint64_t length, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    printf("[cellSsl] CertGetSerialNumber()\n");
    if (!(uint32_t)serial || !guest_word(length)) return cell_plain_code(CELL_SSL_ERROR_INVALID);
    if (vm_read32((uint32_t)length) < 4) return CELL_OK;
    const uint8_t number[4] = {0x01, 0x00, 0x00, 0x01};
    if (!vm_copy_to_guest((uint32_t)serial, number, sizeof number)) return cell_plain_code(CELL_SSL_ERROR_INVALID);
    // Written after the bytes, so a failed copy leaves the guest's length as it was.
    vm_hle_write32((uint32_t)length, 4);
    return CELL_OK;
}

uint64_t cellSslCertGetPublicKey(uint64_t, uint64_t, uint64_t length, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    printf("[cellSsl] CertGetPublicKey()\n");
    if (guest_word(length)) vm_hle_write32((uint32_t)length, 0);
    return CELL_OK;
}

uint64_t cellSslCertGetNotBefore(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    if (!(uint32_t)out || !vm_host_range((uint32_t)out, 8)) return cell_plain_code(CELL_SSL_ERROR_INVALID);
    // Zero here and all ones in cellSslCertGetNotAfter span the whole unsigned 64-bit range, so a
    // guest comparing a time against both finds it inside.
    vm_hle_write64((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellSslCertGetNotAfter(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!(uint32_t)out || !vm_host_range((uint32_t)out, 8)) return cell_plain_code(CELL_SSL_ERROR_INVALID);
    vm_hle_write64((uint32_t)out, ~0ull);
    return CELL_OK;
}

uint64_t cellSslGetRandomNumber(uint64_t buf, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    const uint32_t n = (uint32_t)size;
    // A zero size or a null address gives a null pointer and so the error; otherwise the bytes are
    // written straight into guest memory.
    uint8_t* p = (uint32_t)buf && n ? vm_host_range((uint32_t)buf, n) : nullptr;
    if (!p) return cell_plain_code(CELL_SSL_ERROR_INVALID);
    for (uint32_t got = 0; got < n;) {
        // The kernel may return fewer bytes than asked for, so the loop continues where it
        // stopped: of 600 bytes, if 256 arrive first, the next call asks for 344 at offset 256.
        ssize_t k = getrandom(p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since it makes no progress and the loop could spin without
        // end.
        if (k <= 0) return cell_plain_code(CELL_SSL_ERROR_INVALID);  // never predictable bytes
        got += (uint32_t)k;
    }
    return CELL_OK;
}
