// applyRuntimeEnvironment over the preferences.
#include "app/runtime_env.h"

#include <stdlib.h>
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/diag_log.h"
#include "app/launcher_prefs.h"
#include "app/tex_override.h"
#include "input/telvoro_controllers.h"
#include "platform/host_folders.h"
#include "platform/host_language.h"
#include "platform/host_memory.h"
#include "platform/host_prefs.h"
#include "platform/mtl.h"
#include "runtime/hle/audio/cellAudio.h"

namespace {

uint64_t device_memory(void*) { return host_physical_memory(); }

// The screen of a headless host: what a window would get by default.
constexpr double k_screen_width = 1280, k_screen_height = 720, k_screen_scale = 1.0;

// 8000 MiB: at and above it the HD replacements get the larger budget.
constexpr uint64_t k_large_memory = 8388608000ull;

}  // namespace

const runtime_env_host g_runtime_env_device = {nullptr, device_memory};

// Compares exactly and with case, so null, "auto" and an unrecognised text such as "Xbox" reach
// the last line: the detected style with at least one controller, else PlayStation.
int runtime_env_prompt_style(const char* stored, int controllers, int detected_style) {
    const char* s = stored ? stored : "auto";
    if (strcmp(s, "xbox") == 0) return TELVORO_STYLE_XBOX;
    if (strcmp(s, "nintendo") == 0) return TELVORO_STYLE_NINTENDO;
    if (strcmp(s, "playstation") == 0) return TELVORO_STYLE_PLAYSTATION;
    return controllers > 0 ? detected_style : TELVORO_STYLE_PLAYSTATION;
}

// A stored code is copied without checking it against the supported list. Otherwise the host's
// preferred language is lowercased and matched by prefix: "es-MX" gives "es", while "pt-BR"
// matches none and gives "en". Size 0 writes nothing.
void runtime_env_language(const char* stored, char* out, unsigned size) {
    if (!size) return;
    if (stored && strcmp(stored, "auto") != 0) {
        snprintf(out, size, "%s", stored);
        return;
    }
    char first[64];
    if (!host_preferred_language(first, sizeof first)) snprintf(first, sizeof first, "en");
    // The cast matters: tolower on a negative char is undefined behaviour.
    for (char* p = first; *p; p++) *p = (char)tolower((unsigned char)*p);
    static const char* const k_supported[] = {"es", "en", "fr", "de", "it", "nl", "sv"};
    for (const char* code : k_supported) {
        if (strncmp(first, code, strlen(code)) == 0) {
            snprintf(out, size, "%s", code);
            return;
        }
    }
    snprintf(out, size, "en");
}

void apply_runtime_environment(const runtime_env_host* host) {
    if (!host) host = &g_runtime_env_device;
    // Separate buffers, because the resolution, upscale, grade and prompt texts are still needed
    // for the settings line at the end.
    char res[64], upscale[64], grade[64], lang_pref[64], prompts[64];
    // A stored value of the wrong type reads as the registered default.
    const char* resolution = launcher_pref_text("telvoro.renderResolution", res, sizeof res, "720p");
    const char* up = launcher_pref_text("telvoro.upscale", upscale, sizeof upscale, "off");
    setenv("PS3_RENDER_RESOLUTION", resolution, 1);
    setenv("PS3_UPSCALE", up, 1);
    setenv("PS3_FPS_CAP", "30", 1);
    const char* aa = host_prefs_bool("telvoro.fxaa", false) ? "fxaa" : "off";
    setenv("PS3_AA", aa, 1);

    double sharpen = host_prefs_double("telvoro.sharpen", 0.0);
    // Must precede the clamp: fmin(NaN, 100) returns 100, so a stored NaN would otherwise turn
    // into full sharpening.
    if (!(sharpen == sharpen)) sharpen = 0;  // not a number
    sharpen = std::fmax(std::fmin(sharpen, 100.0), 0.0);
    char sharpen_text[16];
    // Percent becomes a fraction with two decimals: 35 gives "0.35", and 250, clamped to 100,
    // gives "1.00".
    snprintf(sharpen_text, sizeof sharpen_text, "%.2f", sharpen / 100.0);
    setenv("PS3_SHARPEN", sharpen_text, 1);

    long aniso = (long)host_prefs_integer("telvoro.aniso", 1);
    // Values below 2, zero and negative ones included, become 1.
    if (aniso < 2) aniso = 1;
    char aniso_text[24];
    snprintf(aniso_text, sizeof aniso_text, "%ld", aniso);
    setenv("PS3_ANISO", aniso_text, 1);

    const char* gr = launcher_pref_text("telvoro.grade", grade, sizeof grade, "off");
    setenv("PS3_GRADE", gr, 1);
    const int hd = host_prefs_bool("telvoro.hdTextures", false) ? 1 : 0;
    setenv("PS3_HD_TEX", hd ? "1" : "0", 1);
    // A host without the callback counts as 0 bytes and so gets the smaller budget.
    const uint64_t memory = host->physical_memory ? host->physical_memory(host->user) : 0;
    setenv("PS3_HD_TEX_BUDGET_MB", memory >= k_large_memory ? "768" : "512", 1);

    char lang[64];
    // A missing preference passes null, which runtime_env_language treats like "auto".
    runtime_env_language(host_prefs_string("telvoro.language", lang_pref, sizeof lang_pref) ? lang_pref : nullptr,
                         lang, sizeof lang);
    setenv("PS3_LANG", lang, 1);

    const int mute = host_prefs_bool("telvoro.mute", false) ? 1 : 0;
    // The variable is removed when sound is on, since one inherited from the parent environment
    // would otherwise remain; the mute call below gets the same value in both cases.
    if (mute)
        setenv("PS3_MUTE", "1", 1);
    else
        unsetenv("PS3_MUTE");
    telvoro_ios_set_mute(mute);

    const char* stored_prompts = launcher_pref_text("telvoro.buttonPrompts", prompts, sizeof prompts, "auto");
    // The same count decides the prompt style here and appears in the diagnostic line below.
    const int controllers = telvoro_controller_monitor_count();
    const int style = runtime_env_prompt_style(stored_prompts, controllers, telvoro_controller_monitor_style());

    char documents[4096], resources[4096];
    // The override only looks into Documents; it need not exist for that.
    const bool have_docs = host_folder_path(HOST_FOLDER_DOCUMENTS, false, documents, sizeof documents);
    host_folder_path(HOST_FOLDER_RESOURCES, false, resources, sizeof resources);
    // Runs after the HD switch and the prompt style are worked out, as it takes both. Documents is
    // passed as null when its path could not be had, because the buffer cannot be relied on then.
    telvoro_ios_tex_override_init(have_docs ? documents : nullptr, resources, hd, style);

    diag_note(stderr,
              "[settings] res=%s upscale=%s fps=30 aa=%s sharpen=%s aniso=%s grade=%s hd=%d lang=%s mute=%d "
              "prompts=%s\n",
              resolution, up, aa, sharpen_text, aniso_text, gr, hd, lang, mute, stored_prompts);

    if (!host_prefs_bool("telvoro.advancedLogs", false)) return;
    // May be null: the line then prints "none", and the && keeps the MetalFX query from running on
    // a null device.
    mtl_device* dev = mtl_create_system_default_device();
    uint32_t assets = 0, xbox = 0, nintendo = 0;
    telvoro_ios_tex_override_stats(&assets, &xbox, &nintendo, nullptr, nullptr);
    fprintf(stderr,
            "[DIAG] gpu='%s' screen=%.0fx%.0f@%.1fx metalfx=%d hd_files=%u prompt_packs=(xbox=%u,switch=%u) "
            "pad=%ld('%s')\n",
            dev ? mtl_device_name(dev) : "none", k_screen_width, k_screen_height, k_screen_scale,
            dev && mtl_fx_supports_device(dev) ? 1 : 0, assets, xbox, nintendo, (long)controllers,
            telvoro_controller_monitor_primary_name());
}
