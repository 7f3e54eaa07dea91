// What the generated code was translated from: the code range and the
// SHA-256 of its bytes, so that the runner can refuse an executable whose
// code is another (an older build, another edition).
#pragma once

#include <string>

#include "tools/ppu_gen/pgen_program.h"

constexpr const char* pgen_identity_file_name = "ppu_code_identity.cpp";

// The lowercase hexadecimal SHA-256 of the executable's bytes in
// [code_start, code_end); empty when the range does not read.
std::string pgen_code_sha256(const pgen_input& in);
// The generated file that defines function_table_code_identity.
std::string pgen_identity_text(const pgen_input& in);
