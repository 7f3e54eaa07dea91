// The cellHttps firmware library: an initialised mark and certificate
// slots that no call marks as in use, since the HTTP client has no TLS.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"

namespace {

// Tracks whether the library is initialised and answers the certificate calls with a fixed error.
// Init sets this mark and End clears it; each fails if the mark is already in the state it would
// set, so the two must alternate. The certificate calls neither read nor change the mark: they log
// their arguments and return BAD_SLOT, whether or not Init has run.
bool s_https_initialized = false;

}  // namespace

// The count is logged and not stored, so it puts no bound on later handles.
uint64_t cellHttpsInit(uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellHttps] Init(caCertNum=%u)\n", (uint32_t)count);
    if (s_https_initialized) return cell_plain_code(CELL_HTTPS_ERROR_ALREADY_INITIALIZED);
    s_https_initialized = true;
    return CELL_OK;
}

uint64_t cellHttpsEnd(PS3_HLE_PARAMS) {
    printf("[cellHttps] End()\n");
    if (!s_https_initialized) return cell_plain_code(CELL_HTTPS_ERROR_NOT_INITIALIZED);
    s_https_initialized = false;
    return CELL_OK;
}

// The second argument goes unread, so no guest memory is touched whatever the size says.
uint64_t cellHttpsSetCACert(uint64_t handle, uint64_t, uint64_t size, uint64_t type, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    printf("[cellHttps] SetCACert(handle=%u, size=%u, type=%u)\n", (uint32_t)handle, (uint32_t)size, (uint32_t)type);
    return cell_plain_code(CELL_HTTPS_ERROR_BAD_SLOT);
}

uint64_t cellHttpsSetClientCert(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    printf("[cellHttps] SetClientCert(handle=%u)\n", (uint32_t)handle);
    return cell_plain_code(CELL_HTTPS_ERROR_BAD_SLOT);
}

uint64_t cellHttpsClearCerts(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellHttps] ClearCerts(handle=%u)\n", (uint32_t)handle);
    return cell_plain_code(CELL_HTTPS_ERROR_BAD_SLOT);
}

uint64_t cellHttpsSetVerifyLevel(uint64_t handle, uint64_t peer, uint64_t host, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    printf("[cellHttps] SetVerifyLevel(handle=%u, peer=%u, host=%u)\n", (uint32_t)handle, (uint32_t)peer,
           (uint32_t)host);
    return cell_plain_code(CELL_HTTPS_ERROR_BAD_SLOT);
}

// Nothing is written for the guest, which must go by the return code.
uint64_t cellHttpsGetCertInfo(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    printf("[cellHttps] GetCertInfo(handle=%u)\n", (uint32_t)handle);
    return cell_plain_code(CELL_HTTPS_ERROR_BAD_SLOT);
}
