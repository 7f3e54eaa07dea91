// The generated C++ of one SPU image: its region functions, the
// file-private function table and `<image>_spu_recomp_register`; and the
// registration lists of a build's images.
#pragma once

#include <string>
#include <vector>

#include "tools/spu_gen/sgen_image.h"
#include "tools/spu_gen/sgen_regions.h"

enum sgen_float_mode { SGEN_FLOAT_HOST, SGEN_FLOAT_EXACT };

std::string sgen_emit(const sgen_image& im, const sgen_program& p, const std::string& name, sgen_float_mode mode);

// One line naming what the registration lists need of the image:
//   program <name> <fp image> <fp text> <entry>
//   audio <name> <guest address> <length> <signature>
std::string sgen_facts(const sgen_image& im, const std::string& name);
// The registration lists (generated/spu/spu_images.h) of the images whose
// facts lines are given: the program images in order as ids 1, 2, ...,
// then the audio programs. false with the reason for a bad line.
bool sgen_image_list(const std::vector<std::string>& facts, std::string* out, std::string* err);

// The name of the region function at an LS address.
std::string sgen_function_name(const std::string& image, uint32_t lsa);
