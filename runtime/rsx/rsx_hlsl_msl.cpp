/*
 * Converts HLSL text to SPIR-V words or on to Metal Shading Language. Both public converters clear
 * the log, check their arguments, start glslang through glslang_ready and run compile_spirv. From
 * there rsx_hlsl_to_spirv copies the words to its caller, while rsx_hlsl_to_msl passes them to
 * emit_msl, which writes the text and records the words under it. A failing step writes its
 * message to the caller's log and returns false, and the public function turns that into 0 or -1.
 * Between calls this code itself keeps just the flag s_glslang_ready.
 */
#include "runtime/rsx/rsx_hlsl_msl.h"

#include "platform/mtl_spirv.h"
#include "runtime/core/switches.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross_c.h>

namespace {

// 8 | 16 | 64 = 0x58. The assertion stops the build if a glslang header numbers these flags
// differently. The same set goes to parse and link, which should agree on the rules.
constexpr EShMessages kMessages = (EShMessages)(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
static_assert(kMessages == 0x58);

// Set after a successful InitializeProcess, so a failed start is tried again by the next call. It
// has no lock.
bool s_glslang_ready = false;

// A null or zero-sized log drops the message. Otherwise snprintf cuts it to cap and terminates it;
// an empty or null detail leaves out the ": " as well.
void set_log(char* log, uint32_t cap, const char* msg, const char* detail) {
    if (!log || cap == 0) return;
    bool sep = detail && *detail;
    std::snprintf(log, cap, "%s%s%s", msg, sep ? ": " : "", detail ? detail : "");
}

// Every "fast::" becomes "precise::".
std::string precise_maths(const char* msl) {
    std::string s(msl);
    static const char kFast[] = "fast::", kPrecise[] = "precise::";
    // The search resumes 9 characters on, just past the inserted "precise::". The sizes are taken
    // less 1 to leave out the terminating NUL.
    for (size_t at = s.find(kFast); at != std::string::npos; at = s.find(kFast, at + sizeof kPrecise - 1))
        s.replace(at, sizeof kFast - 1, kPrecise);
    return s;
}

// glslang's part: HLSL to SPIR-V words. False with the log set.
bool compile_spirv(const char* hlsl, bool fragment, const char* entry, std::vector<uint32_t>* words, char* log,
                   uint32_t log_cap) {
    EShLanguage stage = fragment ? EShLangFragment : EShLangVertex;
    glslang::TShader shader(stage);
    shader.setStrings(&hlsl, 1);
    shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
    // Placed ahead of the source, so the HLSL can test this macro with #ifdef.
    shader.setPreamble("#define RSX_FRAGCOORD_W_IS_RCP 1\n");
    shader.setEntryPoint(entry);
    shader.setAutoMapBindings(true);
    shader.setAutoMapLocations(true);
    // Refuses #include, so the HLSL text has to be complete in itself.
    glslang::TShader::ForbidIncluder includer;
    if (!shader.parse(GetDefaultResources(), 100, ENoProfile, false, false, kMessages, includer)) {
        set_log(log, log_cap, "HLSL parse", shader.getInfoLog());
        return false;
    }
    // Declared after shader and so destroyed before it, as the program holds a pointer to the
    // shader.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(kMessages)) {
        set_log(log, log_cap, "HLSL link", program.getInfoLog());
        return false;
    }
    // Must follow link: this step assigns the bindings and locations that the two setAutoMap calls
    // asked for.
    if (!program.mapIO()) {
        set_log(log, log_cap, "HLSL io map", program.getInfoLog());
        return false;
    }
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    // These options shape the words and thus the MSL. A change that alters the output calls for a
    // new RSX_HLSL_MSL_VERSION.
    options.generateDebugInfo = false;
    options.stripDebugInfo = false;
    options.disableOptimizer = false;
    options.optimizeSize = false;
    options.disassemble = false;
    options.validate = false;
    glslang::GlslangToSpv(*program.getIntermediate(stage), *words, &logger, &options);
    // GlslangToSpv returns no status, so an empty vector is the sign of failure.
    if (words->empty()) {
        set_log(log, log_cap, "SPIR-V generation", logger.getAllMessages().c_str());
        return false;
    }
    return true;
}

// SPIRV-Cross's part: SPIR-V to MSL, copied into out. False with the log set.
bool emit_msl(const std::vector<uint32_t>& words, char* out, uint32_t out_cap, char* log, uint32_t log_cap) {
    spvc_context ctx = nullptr;
    if (spvc_context_create(&ctx) != SPVC_SUCCESS) {
        set_log(log, log_cap, "spvc_context_create failed", nullptr);
        return false;
    }
    // Stays false through each failing branch; the chain then falls to the one
    // spvc_context_destroy below.
    bool ok = false;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    spvc_compiler_options opts = nullptr;
    const char* msl = nullptr;
    if (spvc_context_parse_spirv(ctx, words.data(), words.size(), &ir) != SPVC_SUCCESS) {
        set_log(log, log_cap, "SPIR-V parse", spvc_context_get_last_error_string(ctx));
    } else if (spvc_context_create_compiler(ctx, SPVC_BACKEND_MSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) !=
               SPVC_SUCCESS) {
        set_log(log, log_cap, "MSL compiler", spvc_context_get_last_error_string(ctx));
    } else if (spvc_compiler_create_compiler_options(comp, &opts) != SPVC_SUCCESS) {
        set_log(log, log_cap, "MSL options", spvc_context_get_last_error_string(ctx));
    } else if (spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_MSL_VERSION, 20100) != SPVC_SUCCESS ||
               spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_MSL_PLATFORM, SPVC_MSL_PLATFORM_MACOS) !=
                   SPVC_SUCCESS ||
               spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_MSL_ENABLE_DECORATION_BINDING, SPVC_TRUE) !=
                   SPVC_SUCCESS ||
               spvc_compiler_install_compiler_options(comp, opts) != SPVC_SUCCESS) {
        set_log(log, log_cap, "MSL options install", spvc_context_get_last_error_string(ctx));
    } else if (spvc_compiler_compile(comp, &msl) != SPVC_SUCCESS || !msl) {
        set_log(log, log_cap, "MSL emit", spvc_context_get_last_error_string(ctx));
    } else {
        // Copies the text while the context lives, since msl points into memory that
        // spvc_context_destroy frees.
        std::string text = PS3_SWITCH("KESTRUNE_MSL_FAST") ? std::string(msl) : precise_maths(msl);
        // The terminating NUL needs a place too: 1000 characters take an out_cap of 1001.
        if (text.size() + 1 > out_cap) {
            set_log(log, log_cap, "MSL output buffer too small", nullptr);
        } else {
            std::memcpy(out, text.c_str(), text.size() + 1);
            mtl_spirv_record(out, words.data(), words.size());
            ok = true;
        }
    }
    spvc_context_destroy(ctx);
    return ok;
}

bool glslang_ready(char* log, uint32_t log_cap) {
    if (!s_glslang_ready) {
        if (!glslang::InitializeProcess()) {
            set_log(log, log_cap, "glslang::InitializeProcess failed", nullptr);
            return false;
        }
        s_glslang_ready = true;
    }
    return true;
}

}  // namespace

int rsx_hlsl_to_msl_available(void) { return 1; }

size_t rsx_hlsl_to_spirv(const char* hlsl, int fragment, const char* entry, uint32_t* out, size_t capacity,
                         char* log, uint32_t log_capacity) {
    if (log && log_capacity) log[0] = 0;
    if (!hlsl || !entry || !out) {
        set_log(log, log_capacity, "bad arguments", nullptr);
        return 0;
    }
    if (!glslang_ready(log, log_capacity)) return 0;
    std::vector<uint32_t> words;
    if (!compile_spirv(hlsl, fragment != 0, entry, &words, log, log_capacity)) return 0;
    // Capacity counts 32-bit words, not bytes. Too small a buffer is left untouched rather than
    // filled in part.
    if (words.size() > capacity) {
        set_log(log, log_capacity, "SPIR-V output buffer too small", nullptr);
        return 0;
    }
    std::memcpy(out, words.data(), words.size() * sizeof words[0]);
    return words.size();
}

int rsx_hlsl_to_msl(const char* hlsl, int fragment, char* out, uint32_t out_capacity, char* log,
                    uint32_t log_capacity) {
    if (log && log_capacity) log[0] = 0;
    if (!hlsl || !out || out_capacity == 0) {
        set_log(log, log_capacity, "bad arguments", nullptr);
        return -1;
    }
    // From here a failure leaves an empty string; with bad arguments out is not written.
    out[0] = 0;
    if (!glslang_ready(log, log_capacity)) return -1;
    std::vector<uint32_t> words;
    if (!compile_spirv(hlsl, fragment != 0, "main", &words, log, log_capacity)) return -1;
    if (!emit_msl(words, out, out_capacity, log, log_capacity)) {
        out[0] = 0;
        return -1;
    }
    return 0;
}
