// The shapes of the generated SPU images' registration data: each
// generated file's function table (24-byte rows in ascending LS order,
// ended by a row of zeros) and its registration function, the program
// images with their two fingerprints and entry, and the audio programs
// with their overlay source and signature.
#pragma once

#include <cstdint>

struct spu_context;
typedef void (*spu_region_fn)(spu_context* ctx);

struct spu_function_table_entry {
    uint32_t lsa;
    uint32_t reserved;
    spu_region_fn fn;
    const char* name;  // not read at run time
};
static_assert(sizeof(spu_function_table_entry) == 24);

struct spu_program_image {
    int32_t id;
    const char* name;
    const char* text_name;  // the name followed by ".text"
    void (*recomp_register)(void);
    uint64_t fp_image;  // fingerprint of the whole SPU ELF image
    uint64_t fp_text;   // fingerprint of its text alone
    spu_region_fn entry;
};

struct spu_audio_image {
    int32_t id;
    const char* name;
    void (*recomp_register)(void);
    uint32_t guest_address;
    uint32_t length;
    uint8_t signature[16];  // the first 16 bytes of its code
};

