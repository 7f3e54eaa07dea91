// The cellPamf firmware library: answers about a PAMF movie header the game
// holds in guest memory (times, the mux-rate bound, the streams and their
// coding parameters, the entry points). The header is read in place.
//
// The stream and entry-point tables sit at offsets the header gives; an
// entry that does not lie in guest memory is answered as missing (no such
// stream, no such entry point).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Answers questions about a movie header by pairing each guest reader address with a host record
// in a small fixed table. Initialize checks the header and caches its main fields; later calls
// find the record through pamf_host and fetch the rest from guest memory through pamf_word and
// pamf_entry. The Set calls choose a current stream, which GetStreamInfo then describes. Because
// the header is not copied, the game must keep it in place while it uses the reader.
constexpr uint32_t PAMF_READERS = 8;
// Covers the last fixed word read, at offset 40, with its four bytes.
constexpr uint32_t PAMF_HEADER_MIN = 44;
constexpr uint32_t PAMF_MAGIC = 0x50414D46;  // "PAMF"
// Size of one stream table entry; the furthest byte read from it is at offset 21.
constexpr uint32_t STREAM_ENTRY = 24;
constexpr uint32_t EP_ENTRY = 8;

// Host-side state for one guest reader. The guest's own reader memory is not written; its address
// serves purely as the key. The fields after `buffer` have meaning once Initialize has succeeded.
struct pamf_reader {
    uint32_t key;
    uint32_t in_use;
    uint32_t buffer;  // guest address of the header, 0 before initialisation
    uint32_t size;
    uint32_t data_offset;
    uint32_t data_size;
    // An offset from `buffer`, not an address.
    uint32_t stream_table;
    uint8_t streams;
    // Index into the whole stream table, not among the streams of one type.
    uint8_t current;
};

pamf_reader s_readers[PAMF_READERS];

// The reader's slot, taken on first sight of its address.
pamf_reader* pamf_host(uint64_t reader) {
    const uint32_t key = (uint32_t)reader;
    if (!key) return nullptr;
    // The whole table is searched for the address before a free slot is taken, so one reader
    // cannot end up with two records.
    for (pamf_reader& r : s_readers)
        if (r.in_use && r.key == key) return &r;
    for (pamf_reader& r : s_readers)
        if (!r.in_use) {
            // Clearing the record leaves buffer and streams at 0, the state the other functions
            // treat as not initialised.
            r = pamf_reader{};
            r.in_use = 1;
            r.key = key;
            return &r;
        }
    // With eight other addresses already held there is no room, so callers have to handle null
    // even for a non-zero reader.
    return nullptr;
}

// Header word at `off`; 0 before initialisation.
uint32_t pamf_word(const pamf_reader* r, uint32_t off) {
    // Widening the base to 64 bits keeps the addition from wrapping round.
    return r && r->buffer ? vm_read32((uint64_t)r->buffer + off) : 0;
}

// Maps the header's type byte to the number the game uses. The order is not the same: raw 3 gives
// 2, raw 4 gives 4 and raw 5 gives 3. Bytes outside 1 to 6 give -1.
int pamf_stream_type(uint8_t raw) {
    static const int k_types[6] = {0, 1, 2, 4, 3, 5};
    return raw >= 1 && raw <= 6 ? k_types[raw - 1] : -1;
}

// Host address of stream entry i, null when it does not lie in guest memory.
const uint8_t* pamf_entry(const pamf_reader* r, uint32_t i) {
    // Computed in 64 bits, so a huge table offset cannot wrap to a low address ahead of the range
    // check.
    return vm_host_range((uint64_t)r->buffer + r->stream_table + (uint64_t)STREAM_ENTRY * i, STREAM_ENTRY);
}

// Reads a big-endian pair: 0x07, 0x80 gives 1920.
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Walks the table and makes the stream with the given zero-based position among those of its type
// the current one. With raw types 1, 3, 3, type 2 and ordinal 1, entry 0 is skipped, entry 1
// raises count to 1 and entry 2 is chosen. When nothing matches, `current` stays as it was.
uint64_t pamf_select(uint64_t reader, uint64_t type, uint64_t ordinal) {
    pamf_reader* r = pamf_host(reader);
    if (!r) return CELL_PAMF_ERROR_ARG;
    if (!r->buffer || !r->streams) return CELL_PAMF_ERROR_STREAM;
    uint32_t count = 0;
    for (uint32_t i = 0; i < r->streams; i++) {
        const uint8_t* e = pamf_entry(r, i);
        // An unreadable entry ends the search, whereas GetNumberOfSpecificStreams skips it and
        // goes on.
        if (!e) return CELL_PAMF_ERROR_STREAM;
        if (pamf_stream_type(e[0]) != (int)(uint32_t)type) continue;
        if (count == (uint32_t)ordinal) {
            r->current = (uint8_t)i;
            return CELL_OK;
        }
        count++;
    }
    return CELL_PAMF_ERROR_STREAM;
}

// Widens a 32-bit header word to the 64-bit value the game expects. Before initialisation it
// writes 0 and still returns CELL_OK.
uint64_t pamf_time(uint64_t reader, uint64_t out, uint32_t off) {
    pamf_reader* r = pamf_host(reader);
    if (!r || !(uint32_t)out) return CELL_PAMF_ERROR_ARG;
    vm_hle_write64((uint32_t)out, pamf_word(r, off));
    return CELL_OK;
}

// Turns the channel configuration code into a channel count: 6 gives 6, 7 gives 2 and 8 gives 8.
// Codes above 8 fall back to stereo.
uint32_t pamf_channels(uint8_t config) {
    static const uint8_t k_channels[9] = {2, 1, 2, 2, 2, 2, 6, 2, 8};
    return config <= 8 ? k_channels[config] : 2;
}

}  // namespace

uint64_t cellPamfReaderInitialize(uint64_t reader, uint64_t buffer, uint64_t size, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    pamf_reader* r = pamf_host(reader);
    const uint32_t buf = (uint32_t)buffer, sz = (uint32_t)size;
    printf("[cellPamf] ReaderInitialize(addr=%p, size=%u)\n", (void*)(uintptr_t)buf, sz);
    if (sz < PAMF_HEADER_MIN || !buf || !r) return CELL_PAMF_ERROR_ARG;
    // The fixed header must lie in guest memory; its tables are checked where read.
    const uint8_t* h = vm_host_range(buf, PAMF_HEADER_MIN);
    if (!h) return CELL_PAMF_ERROR_ARG;
    const uint32_t magic = vm_read32(buf);
    if (magic != PAMF_MAGIC) {
        printf("[cellPamf] Invalid PAMF magic: 0x%08X\n", magic);
        return CELL_PAMF_ERROR_MAGIC;
    }
    // The record is changed from here on, after all checks, so a failed call leaves a previously
    // accepted header in force.
    r->buffer = buf;
    r->size = sz;
    r->data_offset = vm_read32(buf + 8);
    r->data_size = vm_read32(buf + 12);
    r->stream_table = vm_read32(buf + 16);
    // The count is a single byte, so stream indexes fit the uint8_t fields.
    r->streams = h[21];
    r->current = 0;
    printf("[cellPamf] PAMF v%08X: %u streams, dataOffset=0x%X, dataSize=%u, streamTableOff=0x%X, muxRate=%u\n",
           vm_read32(buf + 4), r->streams, r->data_offset, r->data_size, r->stream_table, vm_read32(buf + 32));
    for (uint32_t i = 0; i < r->streams; i++) {
        const uint8_t* e = pamf_entry(r, i);
        // Stops the listing only; the call still succeeds and `streams` keeps the header's count.
        if (!e) break;
        printf("[cellPamf]   stream[%u]: rawType=%u (sdk=%d) channel=%u\n", i, e[0], pamf_stream_type(e[0]), e[1]);
    }
    return CELL_OK;
}

uint64_t cellPamfReaderGetPresentationStartTime(uint64_t reader, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
    return pamf_time(reader, out, 24);
}

uint64_t cellPamfReaderGetPresentationEndTime(uint64_t reader, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    return pamf_time(reader, out, 28);
}

uint64_t cellPamfReaderGetMuxRateBound(uint64_t reader, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    // The value itself is the return value, so an unknown or uninitialised reader yields 0 rather
    // than an error code.
    return pamf_word(pamf_host(reader), 32);
}

uint64_t cellPamfReaderGetNumberOfStreams(uint64_t reader, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    pamf_reader* r = pamf_host(reader);
    // A reader not yet initialised reports 0 streams, since its record starts out cleared.
    return r ? r->streams : CELL_PAMF_ERROR_ARG;
}

uint64_t cellPamfReaderGetNumberOfSpecificStreams(uint64_t reader, uint64_t type, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t, uint64_t) {
    pamf_reader* r = pamf_host(reader);
    if (!r) return CELL_PAMF_ERROR_ARG;
    if (!r->buffer) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->streams; i++) {
        const uint8_t* e = pamf_entry(r, i);
        if (e && pamf_stream_type(e[0]) == (int)(uint32_t)type) n++;
    }
    return n;
}

uint64_t cellPamfReaderSetStreamWithType(uint64_t reader, uint64_t type, uint64_t n, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    return pamf_select(reader, type, n);
}

uint64_t cellPamfReaderSetStreamWithTypeAndChannel(uint64_t reader, uint64_t type, uint64_t channel, uint64_t,
                                                   uint64_t, uint64_t, uint64_t, uint64_t) {
    return pamf_select(reader, type, channel);
}

uint64_t cellPamfReaderSetStreamWithIndex(uint64_t reader, uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    pamf_reader* r = pamf_host(reader);
    if (!r) return CELL_PAMF_ERROR_ARG;
    // Before initialisation `streams` is 0, so every index is refused. Whether the entry can be
    // read is not tested until GetStreamInfo.
    if ((uint32_t)index >= r->streams) return CELL_PAMF_ERROR_STREAM;
    r->current = (uint8_t)index;
    return CELL_OK;
}

uint64_t cellPamfReaderGetStreamInfo(uint64_t reader, uint64_t out, uint64_t out_size, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    pamf_reader* r = pamf_host(reader);
    const uint32_t o = (uint32_t)out, osz = (uint32_t)out_size;
    if (!o || !r) return CELL_PAMF_ERROR_ARG;
    // `current` is 0 by default, so the comparison also catches a header with no streams.
    if (r->current >= r->streams || !r->buffer) return CELL_PAMF_ERROR_STREAM;
    const uint8_t* e = pamf_entry(r, r->current);
    if (!e) return CELL_PAMF_ERROR_STREAM;
    const uint8_t raw = e[0];
    if (raw == 1) {
        // A buffer under 18 bytes is left untouched and the call returns CELL_OK.
        if (osz < 18) return CELL_OK;
        uint8_t* d = vm_host_range(o, 18);
        if (!d) return CELL_PAMF_ERROR_ARG;
        memset(d, 0, 18);
        d[0] = e[2];
        d[1] = e[3];
        // Source and destination are both guest memory, so multi-byte fields are copied in their
        // stored order without swapping; be16 serves the log line.
        memcpy(d + 2, e + 14, 2);
        memcpy(d + 4, e + 16, 2);
        memcpy(d + 6, e + 18, 4);
        // The top two bits of e[4] become separate flag bytes.
        d[10] = (e[4] >> 7) & 1;
        d[11] = (e[4] >> 6) & 1;
        // One byte holds two 4-bit codes: 0x41 gives 4 in d[12] and 1 in d[13].
        d[12] = e[5] >> 4;
        d[13] = e[5] & 15;
        memcpy(d + 14, e + 6, 2);
        memcpy(d + 16, e + 8, 2);
        printf("[cellPamf] AVC info: profile=%u level=%u %ux%u frameRate=%u aspect=%u\n", e[2], e[3], be16(e + 14),
               be16(e + 16), d[12], d[13]);
        return CELL_OK;
    }
    // Raw 1 was handled above and 3 to 5 are audio with details to give; the others, such as 2 and
    // 6, have none.
    if (raw < 3 || raw > 5) return CELL_PAMF_ERROR_NO_INFO;
    if (osz < 8) return CELL_OK;
    uint8_t* d = vm_host_range(o, 8);
    if (!d) return CELL_PAMF_ERROR_ARG;
    // Rate code 1 means 44100 Hz; any other code is taken as 48000 Hz.
    const uint32_t rate = e[12] == 1 ? 44100 : 48000;
    const uint32_t channels = pamf_channels(e[10]);
    memset(d, 0, 8);
    // Stored byte by byte in the guest's big-endian order: 48000 is 0xBB80, so the bytes are 00,
    // 00, BB, 80.
    d[0] = (uint8_t)(rate >> 24);
    d[1] = (uint8_t)(rate >> 16);
    d[2] = (uint8_t)(rate >> 8);
    d[3] = (uint8_t)rate;
    d[4] = (uint8_t)channels;
    if (raw == 5) {
        // Sample width is given for LPCM alone; for raw 3 and 4, d[5] keeps the zero from memset.
        d[5] = e[11] == 2 ? 24 : 16;
        printf("[cellPamf] LPCM info: %u ch, %u Hz, %u bits\n", channels, rate, d[5]);
    } else {
        printf(raw == 3 ? "[cellPamf] ATRAC3+ info: %u ch, %u Hz\n" : "[cellPamf] AC3 info: %u ch, %u Hz\n", channels,
               rate);
    }
    return CELL_OK;
}

uint64_t cellPamfReaderGetStreamIndex(uint64_t reader, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    pamf_reader* r = pamf_host(reader);
    return r ? r->current : CELL_PAMF_ERROR_ARG;
}

uint64_t cellPamfStreamTypeToEsFilterId(uint64_t type, uint64_t channel, uint64_t out, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    uint8_t* d = vm_host_range((uint32_t)out, 2);
    // Address 0 is refused separately, whatever the range lookup says about it.
    if (!(uint32_t)out || !d) return CELL_PAMF_ERROR_ARG;
    d[0] = (uint8_t)type;
    d[1] = (uint8_t)channel;
    return CELL_OK;
}

uint64_t cellPamfReaderGetNumberOfEp(uint64_t reader, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    pamf_reader* r = pamf_host(reader);
    if (!r || !(uint32_t)out) return CELL_PAMF_ERROR_ARG;
    vm_hle_write32((uint32_t)out, pamf_word(r, 40));
    return CELL_OK;
}

uint64_t cellPamfReaderGetEp(uint64_t reader, uint64_t index, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    pamf_reader* r = pamf_host(reader);
    if (!r || !(uint32_t)out) return CELL_PAMF_ERROR_ARG;
    // The count reads as 0 before initialisation, so every index stops here and `buffer` below is
    // known to be set.
    if ((uint32_t)index >= pamf_word(r, 40)) return CELL_PAMF_ERROR_EP;
    // With the header at 0x1000, a table offset of 0x80 and index 2, the entry is at 0x1090. The
    // 64-bit sum cannot wrap before the range check.
    const uint64_t ea = (uint64_t)r->buffer + pamf_word(r, 36) + (uint64_t)EP_ENTRY * (uint32_t)index;
    const uint8_t* e = vm_host_range(ea, EP_ENTRY);
    if (!e) return CELL_PAMF_ERROR_EP;
    vm_hle_write32((uint32_t)out, vm_read32(ea));
    vm_hle_write32((uint32_t)out + 4, vm_read32(ea + 4));
    return CELL_OK;
}
