/*
 * Runs the launcher: it scans for playable game data, checks and boots the executable on its own
 * thread, and takes everything down when the guest ends. refresh_game_data decides what can be
 * played and start_game acts on it; launch builds the window, overlay, motion and movie layer
 * before the guest thread starts, and session_end_task joins that thread and has them removed on
 * the main queue. One controller plays one session, because session_ended_ is not cleared again.
 * Handlers that can run late hold a weak pointer to alive_ and test it before using the
 * controller.
 */
#include "app/launcher_controller.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/diag_log.h"
#include "app/game_window.h"
#include "app/launcher_prefs.h"
#include "app/launcher_text.h"
#include "app/metal_probe.h"
#include "app/movie_player.h"
#include "app/runtime_env.h"
#include "app/save_picker.h"
#include "app/sdl_input.h"
#include "app/telvoro_input_bridge.h"
#include "app/tex_override.h"
#include "input/telvoro_controllers.h"
#include "platform/host_file.h"
#include "platform/host_folders.h"
#include "platform/host_prefs.h"
#include "platform/host_queue.h"
#include "platform/host_signal_stack.h"
#include "platform/host_thread.h"
#include "runtime/core/switches.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/input/cellPad.h"
#include "runtime/hle/sysutil/cellSysutil.h"
#include "runtime/hle/sysutil/param_sfo.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"

namespace fs = std::filesystem;

namespace {

// Serves both as the path inside the image and as the relative path of the extracted copy under
// the cache folder.
constexpr const char* k_image_eboot = "PS3_GAME/USRDIR/EBOOT.elf";
constexpr size_t k_guest_stack = 0x10000000;  // every guest call nests one host call

// An empty string stands for failure, so callers test empty() before they build paths on the
// result.
std::string folder(host_folder which) {
    char path[4096];
    return host_folder_path(which, true, path, sizeof path) ? path : "";
}

std::string resources() {
    char path[4096];
    return host_folder_path(HOST_FOLDER_RESOURCES, false, path, sizeof path) ? path : "";
}

// The attribute sits on a separate declaration because GCC rejects it after the parameter list of
// a definition. It lets the compiler check the arguments against a format it can see.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer results are cut at 1023 characters, as vsnprintf stays within the buffer and closes
    // it with a zero.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// Entries of a folder, hidden ones (a leading '.') not counted; 0 when it
// cannot be listed.
uint64_t visible_entries(const fs::path& dir) {
    std::error_code ec;
    uint64_t n = 0;
    // The error_code overloads keep a missing or unreadable folder from throwing. A failure midway
    // ends the loop and the count so far stands.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string()[0] != '.') n++;
    return n;
}

// The error_code overload makes a missing path or a failed lookup false instead of an exception.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// With a NaN value fmin returns hi, so the result stays within the range even then.
double clamp(double v, double lo, double hi) { return std::fmax(std::fmin(v, hi), lo); }

// Returning a std::string copies the text before the local buffer goes out of scope.
std::string pref_text(const char* key, const char* fallback) {
    char buf[128];
    return launcher_pref_text(key, buf, sizeof buf, fallback);
}

// The hero icon when the game's own does not decode: the resources'
// AppIcon.png, else the symbol.
hero_icon fallback_icon(const fs::path& resources) {
    // Starts out as the symbol through the struct's defaults. A failed decode leaves it alone, so
    // no further case is needed for the symbol.
    hero_icon icon;
    if (!resources.empty()) hero_icon_decode_file((resources / "AppIcon.png").c_str(), "AppIcon.png", &icon);
    return icon;
}

// Any text but the two named here, "hybrid" included, gives 0. launch turns the motion object off
// for 2 only.
int sixaxis_mode_number(const std::string& mode) { return mode == "sensors" ? 1 : mode == "rstick" ? 2 : 0; }

// How long a game asked to exit has to end itself before the host ends it.
constexpr uint64_t k_quit_grace_ns = 5000000000ull;

// The game's title from the PARAM.SFO beside its executable's USRDIR.
std::string game_title(const std::string& executable) {
    // Two steps up from ".../PS3_GAME/USRDIR/EBOOT.elf" give ".../PS3_GAME", where PARAM.SFO lies.
    const fs::path game = fs::path(executable).parent_path().parent_path();
    ps3_save_params p{};
    if (host_file_probe((game / "PARAM.SFO").c_str()) == HOST_FILE_OK) read_param_sfo(game.c_str(), &p);
    // Ends the title by hand, so a field filled to its last byte is not read past its end. The
    // struct was zeroed, so without a PARAM.SFO the title is empty and the fixed name is used.
    p.title[sizeof p.title - 1] = 0;
    return p.title[0] ? p.title : "Telvoro: Vandrell";
}

// The movie layer over the headless pictures, as the window shows it.
bool draw_movie_layer(void*, uint8_t* rgba, uint32_t width, uint32_t height) {
    return movie_plane_draw(rgba, width, height);
}
const telvoro_metal_surface_layers k_movie_layers = {nullptr, draw_movie_layer};

void on_movie_changed(void* self) {
    // A headless run has no window, but the backend has to hear of the change in both cases.
    if (GameWindow* w = static_cast<LauncherController*>(self)->gameWindow()) w->movieChanged();
    rsx_metal_backend_surface_changed();
}

bool window_event(void* self, const SDL_Event& e) {
    return static_cast<LauncherController*>(self)->handleWindowEvent(e);
}

void window_tick(void* self) {
    LauncherController* l = static_cast<LauncherController*>(self);
    GameWindow* w = l->gameWindow();
    if (!w) return;
    // The resize comes before the tick, so the tick finds the surface and views already placed for
    // the new size.
    if (w->sizeChanged()) l->windowResized();
    w->tick();
}

// The shell's screens' taps, run after the delivery that made them: their
// views are built anew by what they do.
struct shell_tap {
    LauncherController* launcher;
    // The tap waits in the main queue, and the controller can be destroyed before it runs.
    std::weak_ptr<bool> alive;
    int what;  // 0 entry, 1 confirm, 2 cancel
    long index;
};

// What to do without usable data, naming the real folders.
std::string copy_hint(const std::string& documents) {
    return format(L("Copy romfs.img into %s, or unpack the game into %s/game/PS3_GAME; then run kestrune again.",
                    "Copia romfs.img en %s, o desempaqueta el juego en %s/game/PS3_GAME; luego vuelve a ejecutar "
                    "kestrune."),
                  documents.c_str(), documents.c_str());
}

std::string saves_failure(const std::string& folder, const std::string& why) {
    return format(L("Could not prepare saves in %s: %s. Check free space and that the folder is writable.",
                    "No se pudieron preparar las partidas en %s: %s. Revisa el espacio libre y que la carpeta se "
                    "pueda escribir."),
                  folder.c_str(), why.c_str());
}

}  // namespace

// What the "Telvoro PPU" thread takes with it.
struct LauncherController::guest_session {
    LauncherController* launcher;
    mtl_layer* layer;
    // Held as copies, because launch returns while the guest thread still reads them.
    std::string executable, data_root;
    const guest_start_services* services;
    bool force;
    pthread_t thread;
    // True only after pthread_create has succeeded; without a thread there is nothing to join.
    bool joinable;
    int result;
};

// A null `services` selects the runtime's own start services. alive_ is the token that late
// handlers watch through weak pointers, and it expires with the controller.
LauncherController::LauncherController(const guest_start_services* services)
    : services_(services ? services : &g_guest_start_runtime), alive_(std::make_shared<bool>(true)) {
    surface_ = metal_surface_create();
    window_input_start(&input_, this);
}

LauncherController::~LauncherController() {
    // Comes first because it removes the movie observer and the window hooks, both of which hold
    // this controller's address.
    close_window();
    if (quit_timer_) host_timer_cancel(quit_timer_);
    // Only this controller's own registration is cleared; a picker host registered by another
    // object stays in place.
    if (telvoro_ios_save_picker() == this) telvoro_ios_set_save_picker(nullptr);
    picker_.reset();
    perf_readout_stop(&perf_);
    // The monitor is not deleted here and can go on reporting, so the handler that captures this
    // controller is taken off it.
    if (monitor_) monitor_->setOnChanged(nullptr);
    // The surface points at the movie layer, so the pointer is cleared before the layer is freed.
    // The surface itself is released last.
    if (surface_) surface_->movie = nullptr;
    delete movie_;
    metal_surface_release(surface_);
}

// The text is stored before the callback runs, so a handler that reads the status lines back finds
// the new one.
void LauncherController::set_status(launcher_status_line line, const std::string& text) {
    status_[line] = text;
    if (onStatusChanged) onStatusChanged(line, text);
}

// The defaults are registered before the labels read the preferences. The null sender makes the
// scan log itself as "startup".
void LauncherController::viewDidLoad() {
    register_default_preferences();
    loadPreferencesIntoUI();
    setupControllerMonitor();
    refresh_game_data(nullptr);
}

// Forgets the last result, then tries romfs.img and after it the unpacked folder. At most one of
// romfs_image_ and game_elf_ ends up set, and play_enabled_ becomes true only together with one of
// them. Failures are told through the data status line.
void LauncherController::refresh_game_data(const void* sender) {
    if (monitor_) monitor_->refresh();
    // A rescan could unmount the image that the guest is reading, so the data stays as it is once
    // a session has begun. The controller monitor is still refreshed above.
    if (guest_started_ || session_ended_) return;
    game_elf_.clear();
    romfs_image_.clear();
    play_enabled_ = false;
    fprintf(stderr, "[data] Scan (%s): romfs.img / game/PS3_GAME/USRDIR/EBOOT.elf\n",
            sender ? "foreground" : "startup");

    const std::string documents = folder(HOST_FOLDER_DOCUMENTS);
    const fs::path game = fs::path(documents) / "game";
    // With no documents folder, `game` would be the relative path "game". The error set by hand
    // keeps it from being created in the working directory.
    std::error_code ec;
    if (documents.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else fs::create_directories(game, ec);
    // The second test catches a path that is still no directory although no error was reported;
    // the reason then reads "unknown error".
    if (ec || !is_dir(game)) {
        const std::string why = ec ? ec.message() : "unknown error";
        fprintf(stderr, "[data] Documents/game unavailable: %s\n", why.c_str());
        set_status(LAUNCHER_STATUS_DATA, format(L("Could not open the game folder %s: %s.",
                                                  "No se pudo abrir la carpeta game %s: %s."),
                                                game.c_str(), why.c_str()));
        return;
    }
    const std::string support = folder(HOST_FOLDER_SUPPORT);
    const std::string data_root = support.empty() ? "" : support + "/Telvoro";
    std::string saves_why;
    // Saves are prepared before any game data is looked at, so a failure here leaves Play disabled
    // even when the data is complete.
    if (!telvoro_ios_prepare_saves(data_root.empty() ? nullptr : data_root.c_str(), game.c_str(), &saves_why)) {
        set_status(LAUNCHER_STATUS_DATA, saves_failure(game.string(), saves_why));
        return;
    }

    const fs::path docs = documents, bundle = resources();
    hd_count_ = 0;
    // The first folder with visible entries wins and the counts are not added up: 3 entries in
    // hd_textures and 10 in mods/hd_textures give 3.
    for (const fs::path& dir : {docs / "hd_textures", docs / "mods/hd_textures", bundle / "hd_textures"}) {
        if (dir.empty()) continue;
        hd_count_ = visible_entries(dir);
        if (hd_count_) break;
    }
    // Here the two folders are added together, and the bundle's pair is counted only when both of
    // these come to zero.
    prompt_count_ = visible_entries(docs / "button_prompts/xbox") + visible_entries(docs / "button_prompts/nintendo");
    if (!prompt_count_ && !bundle.empty())
        prompt_count_ =
            visible_entries(bundle / "button_prompts/xbox") + visible_entries(bundle / "button_prompts/nintendo");

    const std::string image = (docs / "romfs.img").string();
    // Why an image that is there cannot be played; the folder may still be.
    std::string refusal;
    const host_file_status image_probe = host_file_probe(image.c_str());
    if (image_probe == HOST_FILE_OK) {
        char why[256];
        // Starts as 1, so an entry counts as a folder, and is refused, unless the lookup says
        // otherwise.
        int folder_entry = 1;
        uint64_t size = 0;
        // The order matters: the lookup needs the image mounted, and the size is known only after
        // the lookup. The size is all that is compared at this point; start_game runs
        // matches_pal_elf on the extracted file.
        if (telvoro_ios_romfs_mount_why(image.c_str(), why, sizeof why) != 0)
            refusal = format(L("it does not mount: %s", "no se monta: %s"), why);
        else if (telvoro_ios_romfs_lookup(k_image_eboot, nullptr, &folder_entry, nullptr, &size) != 0 || folder_entry)
            refusal = format(L("it holds no file %s", "no contiene el archivo %s"), k_image_eboot);
        else if (size != k_pal_elf_size)
            refusal = format(L("its %s has %" PRIu64 " bytes; KXPA41862's has %" PRIu64,
                               "su %s tiene %" PRIu64 " bytes; el de KXPA41862 tiene %" PRIu64),
                             k_image_eboot, size, k_pal_elf_size);
        if (refusal.empty()) {
            // This decode reads through the mounted image, so it has to come after the mount. The
            // image stays mounted on this path, ready for start_game.
            if (!hero_icon_decode_romfs("PS3_GAME/ICON0.PNG", "romfs", &hero_icon_)) hero_icon_ = fallback_icon(bundle);
            romfs_image_ = image;
            play_enabled_ = true;
            fprintf(stderr, "[data] romfs.img ready (%" PRIu64 " ELF bytes) hd=%lu prompts=%lu\n", size,
                    (unsigned long)hd_count_, (unsigned long)prompt_count_);
            set_status(LAUNCHER_STATUS_DATA,
                       hd_count_ || prompt_count_
                           ? format(L("Ready (romfs.img) · HD: %lu · Icons: %lu", "Listo (romfs.img) · HD: %lu · Iconos: %lu"),
                                    (unsigned long)hd_count_, (unsigned long)prompt_count_)
                           : L("Ready to play (romfs.img).", "Datos listos para jugar (romfs.img)."));
            return;
        }
        // Reached only with a refusal, since an accepted image has returned above. The scan then
        // goes on to the unpacked folder without the image.
        telvoro_ios_romfs_unmount();
    } else if (image_probe != HOST_FILE_CANNOT_OPEN) {
        // Other probe results carry their own reason. For a file that cannot be opened, the next
        // branch tells one that is there but unreadable from one that is absent; an absent image
        // leaves the refusal empty and is no error.
        refusal = host_file_reason(image_probe);
    } else if (access(image.c_str(), F_OK) == 0 && access(image.c_str(), R_OK) != 0) {
        // errno comes from the R_OK call, the last one evaluated in the condition.
        refusal = strerror(errno);
    }
    if (!refusal.empty()) fprintf(stderr, "[data] romfs.img refused: %s\n", refusal.c_str());

    // The icon is chosen before the executable is checked, so a folder without EBOOT.elf still
    // shows its own picture.
    if (!hero_icon_decode_file((game / "PS3_GAME/ICON0.PNG").c_str(), "folder", &hero_icon_))
        hero_icon_ = fallback_icon(bundle);
    const fs::path elf = game / "PS3_GAME/USRDIR/EBOOT.elf";
    const host_file_status probe = host_file_probe(elf.c_str());
    if (probe == HOST_FILE_OK) {
        struct stat st;
        const std::string size = stat(elf.c_str(), &st) == 0 ? std::to_string((uint64_t)st.st_size) : "unknown";
        fprintf(stderr, "[data] ELF readable (%s bytes) hd=%lu prompts=%lu\n", size.c_str(), (unsigned long)hd_count_,
                (unsigned long)prompt_count_);
        game_elf_ = elf.string();
        set_status(LAUNCHER_STATUS_DATA, hd_count_ || prompt_count_
                                             ? format(L("Ready · HD: %lu · Icons: %lu", "Listo · HD: %lu · Iconos: %lu"),
                                                      (unsigned long)hd_count_, (unsigned long)prompt_count_)
                                             : L("Ready to play.", "Datos listos para jugar."));
        play_enabled_ = true;
        return;
    }
    struct stat st;
    // lstat looks at the entry itself, so for a symbolic link with no target it succeeds and the
    // probe's reason is logged.
    const int stat_rc = lstat(elf.c_str(), &st);
    // Kept at once, because later calls such as is_dir may change errno.
    const int stat_errno = errno;
    const char* error = stat_rc != 0                ? strerror(stat_errno)
                        : probe != HOST_FILE_OK     ? host_file_reason(probe)
                                                    : "none";
    fprintf(stderr, "[data] ELF unavailable: PS3_GAME=%d USRDIR=%d regular=%d error=%s\n",
            is_dir(game / "PS3_GAME") ? 1 : 0, is_dir(game / "PS3_GAME/USRDIR") ? 1 : 0,
            stat_rc == 0 && S_ISREG(st.st_mode) ? 1 : 0, error);
    // With no refusal the user only reads where to copy the data. With one, the image and the
    // reason come first and the same hint follows.
    set_status(LAUNCHER_STATUS_DATA,
               refusal.empty() ? copy_hint(documents)
                               : format(L("%s cannot be played: %s. %s", "%s no se puede jugar: %s. %s"),
                                        image.c_str(), refusal.c_str(), copy_hint(documents).c_str()));
}

// Turns the scan's result into an executable path, checks it and launches. False without a new
// status means a session has begun already or nothing is playable; the other failures set the data
// line. True means that launch took over, and a later failure arrives through onSessionEnded.
bool LauncherController::start_game() {
    if (guest_started_ || session_ended_ || !play_enabled_) return false;
    const std::string support = folder(HOST_FOLDER_SUPPORT);
    const std::string data_root = support + "/Telvoro";
    std::string executable = game_elf_;
    if (!romfs_image_.empty()) {
        char why[256];
        // The scan leaves an accepted image mounted, so it is mounted here only if that has
        // changed since.
        if (!telvoro_ios_romfs_is_mounted() && telvoro_ios_romfs_mount_why(romfs_image_.c_str(), why, sizeof why) != 0) {
            set_status(LAUNCHER_STATUS_DATA, format(L("Failed to mount romfs.img (%s): %s.",
                                                      "No se pudo montar romfs.img (%s): %s."),
                                                    romfs_image_.c_str(), why));
            return false;
        }
        int folder_entry = 1;
        // The scan did not keep the size, and it is needed again to judge the cached copy.
        uint64_t size = 0;
        if (telvoro_ios_romfs_lookup(k_image_eboot, nullptr, &folder_entry, nullptr, &size) != 0 || folder_entry ||
            size == 0) {
            set_status(LAUNCHER_STATUS_DATA,
                       L("EBOOT.elf not found inside romfs.img.", "No se encontró EBOOT.elf en romfs.img."));
            return false;
        }
        executable = data_root + "/cache/" + k_image_eboot;
        struct stat st;
        // The size is compared before matches_pal_elf is asked. A cached file that fails either
        // test is extracted again over the same path.
        const bool cached = stat(executable.c_str(), &st) == 0 && (uint64_t)st.st_size == size &&
                            matches_pal_elf(executable.c_str());
        if (!cached && telvoro_ios_romfs_extract(k_image_eboot, executable.c_str()) != 0) {
            set_status(LAUNCHER_STATUS_DATA, format(L("Could not extract EBOOT.elf from romfs.img into %s. Check "
                                                      "free space and that the folder is writable.",
                                                      "No se pudo extraer EBOOT.elf de romfs.img en %s. Revisa el "
                                                      "espacio libre y que la carpeta se pueda escribir."),
                                                    executable.c_str()));
            return false;
        }
    }
    // Covers both routes, the extracted copy and the unpacked file. For the unpacked one the scan
    // had only found that it opens.
    if (!matches_pal_elf(executable.c_str())) {
        fprintf(stderr, "[launcher] ELF validation failed for KXPA41862\n");
        uint64_t size = 0;
        // A SHA-256 is 64 hex digits, plus the closing zero.
        char sha[65];
        // Read only for the message, which sets the expected size and hash beside those found.
        const bool read = elf_identity_read(executable.c_str(), &size, sha);
        const std::string found =
            read ? format("%" PRIu64 " bytes, SHA-256 %s", size, sha) : std::string(L("a file that does not read", "un archivo que no se lee"));
        const std::string detail = format(L("expected %" PRIu64 " bytes, SHA-256 %s; found %s (%s)",
                                            "se esperaban %" PRIu64 " bytes, SHA-256 %s; hay %s (%s)"),
                                          k_pal_elf_size, k_pal_elf_sha256, found.c_str(), executable.c_str());
        fprintf(stderr, "[launcher] %s\n", detail.c_str());
        set_status(LAUNCHER_STATUS_DATA, std::string(L("Decrypted ELF does not match KXPA41862: ",
                                                       "El ELF descifrado no coincide con KXPA41862: ")) +
                                             detail + ".");
        return false;
    }
    return launch(executable, data_root, false);
}

// Starts the given file without asking for play_enabled_ or comparing its identity. The image is
// optional here: it is mounted when it opens, and a failed mount is logged without stopping the
// launch.
bool LauncherController::start_game_developer(const char* elf_path, bool force) {
    if (guest_started_ || session_ended_ || !elf_path) return false;
    const std::string documents = folder(HOST_FOLDER_DOCUMENTS);
    const fs::path game = fs::path(documents) / "game";
    std::error_code ec;
    if (!documents.empty()) fs::create_directories(game, ec);
    // A save root or game-data root the developer set is kept.
    const char* save_root = ps3_env_text("PS3_SAVEDATA_ROOT");
    const char* gamedata = ps3_env_text("PS3_GAMEDATA_ROOT");
    const std::string support = folder(HOST_FOLDER_SUPPORT);
    // A variable that is set but empty counts as unset, here and in the save root test below.
    const std::string data_root = gamedata && *gamedata ? gamedata : support + "/Telvoro";
    std::string saves_why;
    if ((!save_root || !*save_root) &&
        !telvoro_ios_prepare_saves(support.empty() ? nullptr : (support + "/Telvoro").c_str(),
                                   documents.empty() ? nullptr : game.c_str(), &saves_why)) {
        set_status(LAUNCHER_STATUS_DATA, saves_failure(game.string(), saves_why));
        return false;
    }
    const std::string image = documents.empty() ? "" : documents + "/romfs.img";
    if (!image.empty() && host_file_probe(image.c_str()) == HOST_FILE_OK && telvoro_ios_romfs_mount(image.c_str()) != 0)
        fprintf(stderr, "[data] romfs.img could not be mounted\n");
    return launch(elf_path, data_root, true, force);
}

// Builds the session on the calling thread and then starts the guest on its own. It returns true
// even when preparation or thread creation fails: those cases post session_end_task as a finished
// guest does, so the teardown and onSessionEnded have a single path.
bool LauncherController::launch(const std::string& executable, const std::string& data_root, bool developer,
                                bool force) {
    // The disc is the game folder, whose files the game image fills in: an
    // executable extracted into the cache must not make the cache the disc.
    if (!developer) setenv("PS3_VFS_ROOT", (fs::path(folder(HOST_FOLDER_DOCUMENTS)) / "game").c_str(), 1);
    apply_runtime_environment(nullptr);
    // Set before the layers are built, since layout, resize and controller changes choose their
    // in-game branch by it.
    guest_started_ = true;
    fprintf(stderr, "[launcher] Boot requested for KXPA41862\n");
    play_enabled_ = false;
    // testMetal gives the probe the same layer that the guest is about to receive, so the probe is
    // closed first.
    telvoro_metal_close_probe();
    surface_->hidden = false;
    surface_->hud = host_prefs_bool("telvoro.metalHUD", false);
    // Has to precede the overlay, because an opened window replaces view_, from which the overlay
    // takes its size.
    open_window(executable);

    overlay_ = std::make_unique<TelvoroTouchOverlay>(host_rect{0, 0, view_.width, view_.height});
    overlay_->setControlsVisible(host_prefs_bool("telvoro.touchVisible", true));
    // Covers a pad that is connected already; later changes come through
    // applyControllerStateCount.
    overlay_->setAutoHiddenByController(host_prefs_bool("telvoro.autoHideTouchWithPad", true) && monitor_ &&
                                        monitor_->connectedCount() > 0);
    // The preference is a percentage: 85 becomes 0.85, while 10 would be 0.10 and is raised to
    // 0.25.
    overlay_->setControlsOpacity(clamp(host_prefs_double("telvoro.touchOpacity", 85.0) / 100.0, 0.25, 1.0));
    overlay_->setFpsHidden(!host_prefs_bool("telvoro.fpsCounter", false));
    std::weak_ptr<bool> alive = alive_;
    overlay_->setOnGearTapped([this, alive](host_view*) {
        if (!alive.expired()) openInGameQuickMenuFromView();
    });

    const int mode = sixaxis_mode_number(pref_text("telvoro.sixaxisMode", "hybrid"));
    telvoro_ios_set_sixaxis_mode((uint32_t)mode);
    sixaxis_ = std::make_unique<TelvoroSixaxisMotion>();
    sixaxis_->setEnabled(mode != 2);
    // Also a percentage: 100 becomes 1.0 and 300 is held at 2.0.
    sixaxis_->setSensitivity((float)clamp(host_prefs_double("telvoro.sixaxisSensitivity", 100.0) / 100.0, 0.5, 2.0));
    sixaxis_->setInvertX(host_prefs_bool("telvoro.sixaxisInvertX", false));
    sixaxis_->setLandscapeLeft(isLandscapeLeftOrientation());
    sixaxis_->start();

    updateGameSurfaceFrame();
    // Hands the readout the overlay's pointer, so the overlay must exist by now.
    startFPSTimerIfNeeded();

    // Takes its size from the surface frame that updateGameSurfaceFrame has just set. The
    // controller owns the layer; the surface and the runtime are only given the pointer.
    movie_ = new movie_layer{{0, 0, surface_->frame.width, surface_->frame.height}, true};
    surface_->movie = movie_;
    telvoro_ios_set_movie_layer(movie_);
    telvoro_ios_set_save_picker(this);
    movie_plane_set_observer(on_movie_changed, this);
    telvoro_metal_set_surface_layers(&k_movie_layers);
    // The key map as the preferences hold it now.
    window_input_start(&input_, this);
    // A headless run skips this part. hooks_ is a member, so the address passed on stays valid
    // after launch returns, and shell_changed gives the window the overlay's view.
    if (window_) {
        window_->showLayer(surface_->layer);
        hooks_ = {this, window_event, window_tick};
        sdl_input_set_window_hooks(&hooks_);
        shell_changed();
    }

    // Allocated on the heap because it outlives this call. session_end_task deletes it on each of
    // the paths below.
    guest_session* s = new guest_session{this, surface_->layer, executable, data_root, services_, force, {}, false, 0};
    // The environment is written here, before the guest thread exists.
    const int prepared = telvoro_ios_prepare_guest(data_root.c_str());
    // No thread exists yet, so joinable stays false. The end is posted, not called, so
    // onSessionEnded does not run before launch has returned.
    if (prepared != 0) {
        s->result = prepared;
        host_main_queue_post(session_end_task, s);
        return true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_guest_stack);
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // pthread_create takes; all it needs comes through the session.
    const int rc = pthread_create(
        &s->thread, &attr,
        [](void* p) -> void* {
            guest_session* g = static_cast<guest_session*>(p);
            host_signal_stack_install();
            host_thread_set_name("Telvoro PPU");
            g->result = telvoro_ios_start_guest(g->layer, g->executable.c_str(), g->data_root.c_str(), g->services,
                                                g->force);
            fprintf(stderr, "[launcher] Guest returned %d\n", g->result);
            // The last use of the session on this thread. From here on the main queue may join the
            // thread and free it.
            host_main_queue_post(session_end_task, g);
            return nullptr;
        },
        s);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not promise to set errno, hence strerror(rc).
    if (rc != 0) {
        fprintf(stderr, "[launcher] could not start the guest thread: %s\n", strerror(rc));
        s->result = 1;
        host_main_queue_post(session_end_task, s);
        return true;
    }
    // The end task reads this on the main queue, so launch has to run there too; the flag is then
    // set before the task can start.
    s->joinable = true;
    return true;
}

// Runs once for each session, whether the guest returned or never started. It uses the launcher
// without asking alive_, so the controller has to live until this has run.
void LauncherController::session_end_task(void* p) {
    guest_session* s = static_cast<guest_session*>(p);
    // The thread's last act was the post; it ends at once.
    if (s->joinable) pthread_join(s->thread, nullptr);
    // What is still needed is taken out before the session is freed.
    LauncherController* launcher = s->launcher;
    const int result = s->result;
    delete s;
    launcher->session_end(result);
}

// The order follows who points at whom. The window lists the overlay's view and the readout holds
// the overlay's pointer, so both stop before the overlay goes; the movie layer is unregistered and
// unlinked before it is deleted.
void LauncherController::session_end(int result) {
    close_window();
    perf_readout_stop(&perf_);
    if (sixaxis_) sixaxis_->stop();
    sixaxis_.reset();
    telvoro_ios_set_save_picker(nullptr);
    picker_.reset();
    telvoro_ios_set_movie_layer(nullptr);
    telvoro_ios_touch_reset();
    overlay_.reset();
    quick_menu_open_ = false;
    surface_->movie = nullptr;
    delete movie_;
    movie_ = nullptr;
    surface_->hidden = true;
    guest_started_ = false;
    session_ended_ = true;
    set_status(LAUNCHER_STATUS_METAL, format(L("Session ended (%d). Run kestrune again to play again.",
                                               "Sesión terminada (%d). Vuelve a ejecutar kestrune para jugar otra vez."),
                                             result));
    // Called last, so the handler finds the session fully taken down and the final status set.
    if (onSessionEnded) onSessionEnded(result);
}

// Shows one picker at a time, and none over the quick menu or while quitting. On false the picker
// is destroyed with the argument, so the caller has nothing to free.
bool LauncherController::presentPicker(std::unique_ptr<TelvoroSavePickerController> picker) {
    if (picker_ || quick_menu_open_ || quitting_) return false;
    TelvoroSavePickerController* p = picker.get();
    std::weak_ptr<bool> alive = alive_;
    // The dismissal ends after the picker's own call, on the main queue;
    // its completion runs even when the launcher has gone meanwhile.
    p->dismiss = [this, alive, p](std::function<void()> done) {
        struct dismissal {
            LauncherController* launcher;
            std::weak_ptr<bool> alive;
            TelvoroSavePickerController* picker;
            std::function<void()> done;
        };
        host_main_queue_post(
            [](void* u) {
                std::unique_ptr<dismissal> d(static_cast<dismissal*>(u));
                // Another picker may be on show by the time this runs, so only the one that asked
                // to be dismissed is removed.
                if (!d->alive.expired() && d->launcher->picker_.get() == d->picker) {
                    d->launcher->picker_.reset();
                    d->launcher->shell_changed();
                }
                d->done();
            },
            new dismissal{this, alive, p, std::move(done)});
    };
    p->onChanged = [this, alive](const TelvoroSavePickerController& shown) {
        diag_note(stdout, "%s", save_picker_text(shown).c_str());
        // A picker that is no longer the one on show is still logged but does not rebuild the
        // view.
        if (!alive.expired() && picker_.get() == &shown) shell_changed();
    };
    // Moved in before viewDidLoad, so changes reported from there already find picker_ set and can
    // redraw.
    picker_ = std::move(picker);
    p->setReadsTerminal(pickerReadsTerminal);
    p->viewDidLoad();
    p->viewDidAppear();
    shell_changed();
    return true;
}

// The readout gets the addresses of the overlay and of guest_started_, not copies, so
// perf_readout_stop has to run before either goes away.
bool LauncherController::startFPSTimerIfNeeded(const perf_sources* sources) {
    return perf_readout_start(&perf_, sources, overlay_.get(), &guest_started_,
                              host_prefs_bool("telvoro.advancedLogs", false));
}

// The probe returns null for success and a reason otherwise, and either text becomes the status. A
// probe left from an earlier test is closed first.
bool LauncherController::testMetal() {
    telvoro_metal_close_probe();
    const char* failure = telvoro_metal_probe(surface_->layer);
    const char* text = failure ? failure : "RSX pixel verified. Metal active.";
    diag_note(stderr, "[probe] %s\n", text);
    set_status(LAUNCHER_STATUS_METAL, text);
    return failure == nullptr;
}

// --- Settings card --------------------------------------------------------

void LauncherController::loadPreferencesIntoUI() { syncValueLabels(); }

// Both lists are rebuilt in table order, so entry i of each belongs to g_settings_rows[i].
void LauncherController::syncValueLabels() {
    value_labels_.clear();
    rows_enabled_.clear();
    for (const settings_row& row : g_settings_rows) {
        value_labels_.push_back(settings_row_value_label(row));
        rows_enabled_.push_back(settings_row_enabled(row));
    }
}

namespace {

// A control's change that the preferences could not keep.
void report_unsaved(bool saved, const char* key) {
    if (!saved) diag_error("[settings] %s could not be saved: %s\n", key, host_prefs_failure().c_str());
}

}  // namespace

// An unknown key is ignored. The labels are rebuilt after a failed save too.
void LauncherController::pick(const char* key, const char* value) {
    const settings_row* row = settings_row_for_key(key);
    if (!row) return;
    report_unsaved(settings_card_pick(*row, value), key);
    loadPreferencesIntoUI();
}

void LauncherController::setSwitch(const char* key, bool on) {
    const settings_row* row = settings_row_for_key(key);
    if (!row) return;
    report_unsaved(settings_card_set_switch(*row, on), key);
    syncValueLabels();
}

void LauncherController::setSlider(const char* key, double value) {
    const settings_row* row = settings_row_for_key(key);
    if (!row) return;
    report_unsaved(settings_card_set_slider(*row, value), key);
    syncValueLabels();
}

void LauncherController::clear_log() {
    const char* path = diag_log_path();
    if (!path) return;
    // Opening with "w" cuts the file to zero length, so nothing needs to be written. If it does
    // not open, the status stays as it was.
    FILE* f = fopen(path, "w");
    if (!f) return;
    fclose(f);
    fprintf(stderr, "[launcher] Log reiniciado manualmente\n");
    set_status(LAUNCHER_STATUS_METAL, L("Log cleared.", "Log limpio."));
}

void LauncherController::reset_preferences() {
    launcher_reset_preferences();
    loadPreferencesIntoUI();
    // Mute is also switched off by direct calls, for the game's sound and the movie's, not left to
    // the stored preference.
    telvoro_ios_set_mute(0);
    telvoro_ios_sync_movie_mute(0);
    set_status(LAUNCHER_STATUS_METAL, L("Settings reset.", "Ajustes restablecidos."));
}

void LauncherController::openTouchLayoutEditor() {
    // A separate overlay from the one in the game, with the same opacity rule, so the controls are
    // edited at the strength they are played with.
    editor_ = std::make_unique<TelvoroTouchOverlay>(host_rect{0, 0, view_.width, view_.height});
    editor_->setFpsHidden(true);
    editor_->setControlsOpacity(clamp(host_prefs_double("telvoro.touchOpacity", 85.0) / 100.0, 0.25, 1.0));
    editor_->setEditMode(true);
    // The editor goes once the overlay is done; not inside its own handler.
    std::weak_ptr<bool> alive = alive_;
    editor_->setOnEditFinished([this, alive] {
        if (alive.expired()) return;
        // The controller may be gone by the time the queue runs the reset.
        struct reset {
            LauncherController* launcher;
            std::weak_ptr<bool> alive;
        };
        host_main_queue_post(
            [](void* u) {
                std::unique_ptr<reset> r(static_cast<reset*>(u));
                if (!r->alive.expired()) r->launcher->editor_.reset();
            },
            new reset{this, alive});
    });
}

// --- Controller status ----------------------------------------------------

void LauncherController::setupControllerMonitor() {
    monitor_ = telvoro_controller_monitor();
    std::weak_ptr<bool> alive = alive_;
    monitor_->setOnChanged([this, alive](long count, const std::string& name, int style) {
        if (alive.expired()) return;
        // An unnamed pad is passed on with an empty name, which the status line shows as
        // "Connected".
        applyControllerStateCount(count, monitor_->primaryNamed() ? name : std::string(), style);
    });
    // The handler is in place before the monitor starts, so no early change is lost. The state is
    // then applied once by hand, since a pad connected beforehand need not cause a change.
    monitor_->start();
    applyControllerStateCount(monitor_->connectedCount(), monitor_->primaryNamed() ? monitor_->primaryName() : "",
                              monitor_->detectedStyle());
}

// Sets the status line at any time; what follows the guest_started_ test acts on a running session
// only.
void LauncherController::applyControllerStateCount(long count, const std::string& name, int style) {
    if (count <= 0) {
        set_status(LAUNCHER_STATUS_PAD, L("Control: Touch", "Control: táctil"));
    } else {
        const char* style_name = style == TELVORO_STYLE_XBOX       ? "Xbox"
                                 : style == TELVORO_STYLE_NINTENDO ? "Nintendo"
                                                                   : "PlayStation";
        set_status(LAUNCHER_STATUS_PAD, format(L("Controller: %s (%s)", "Mando: %s (%s)"),
                                               name.empty() ? L("Connected", "Conectado") : name.c_str(), style_name));
    }
    if (!guest_started_) return;
    if (overlay_) overlay_->setAutoHiddenByController(count > 0 && host_prefs_bool("telvoro.autoHideTouchWithPad", true));
    // Only "auto" follows the pad, and with no pad it goes back to the PlayStation prompts. A
    // fixed choice is left alone.
    if (pref_text("telvoro.buttonPrompts", "auto") == "auto")
        telvoro_ios_set_button_prompts(count > 0 ? style : TELVORO_STYLE_PLAYSTATION);
    if (sixaxis_) sixaxis_->recalibrate();
}

// --- Game surface ---------------------------------------------------------

void LauncherController::setView(const surface_view& view) { view_ = view; }

void LauncherController::updateGameSurfaceFrame() {
    const surface_placement p = game_surface_placement(view_);
    surface_->frame = p.frame;
    metal_surface_layout(surface_);
    if (window_) window_->placeSurface(p.frame);
    telvoro_metal_set_output_pixels(p.output_width, p.output_height);
    // A zero size is skipped and an unchanged one is not set again, so moving the frame alone
    // leaves the drawable as it is.
    if (p.drawable_width && p.drawable_height &&
        (p.drawable_width != surface_->drawable_width || p.drawable_height != surface_->drawable_height))
        metal_surface_set_drawable_size(surface_, p.drawable_width, p.drawable_height);
}

void LauncherController::viewDidLayoutSubviews() {
    if (guest_started_) {
        updateGameSurfaceFrame();
        return;
    }
    // Before a game the surface is a 160 by 90 preview near the lower left corner. With a height
    // of 720 and no insets, x is 16 and y is 720 - 90 - 0 - 12 = 618.
    surface_->frame = {view_.inset_left + 16, view_.height - 90 - view_.inset_bottom - 12, 160, 90};
    metal_surface_layout(surface_);
}

// Only the size and the orientation change; the insets in view_ stay as setView or the window left
// them.
void LauncherController::viewWillTransitionToSize(double width, double height, bool landscape_left) {
    view_.width = width;
    view_.height = height;
    landscape_left_ = landscape_left;
    if (sixaxis_) sixaxis_->setLandscapeLeft(landscape_left);
    if (guest_started_) updateGameSurfaceFrame();
}

// --- The window -----------------------------------------------------------

void LauncherController::open_window(const std::string& executable) {
    if (!window_allowed_) return;
    std::string why;
    window_ = GameWindow::open(game_title(executable), 1280, 720, &why);
    // A missing window is no failure of the launch: view_ keeps its values and the game runs
    // headless. The rfind from position 0 is a prefix test on the reason.
    if (!window_) {
        // Said only where a display was to be had.
        if (why.rfind("no display (DISPLAY", 0) != 0)
            fprintf(stderr, "[window] none, the game runs headless: %s\n", why.c_str());
        return;
    }
    view_ = window_->view();
}

void LauncherController::close_window() {
    // These come before the window test because launch sets them in headless runs as well.
    movie_plane_set_observer(nullptr, nullptr);
    telvoro_metal_set_surface_layers(nullptr);
    if (shell_view_) host_view_destroy(shell_view_);
    shell_view_ = nullptr;
    if (!window_) return;
    // The hooks go before the window does, so no event or tick reaches one that is half taken
    // down.
    sdl_input_set_window_hooks(nullptr);
    window_input_release(&input_);
    telvoro_input_set_host_pointer(false, 0, 0);
    // The window lets go of the layer and the views before it is destroyed. The layer belongs to
    // surface_ and lives on.
    window_->showLayer(nullptr);
    window_->setViews({});
    window_.reset();
}

bool LauncherController::handleWindowEvent(const SDL_Event& e) { return window_input_event(&input_, e); }

void LauncherController::windowResized() {
    if (!window_) return;
    // Read first, since the overlay's frame, the surface placement and the shell view are all
    // worked out from it.
    view_ = window_->view();
    if (overlay_) host_view_set_frame(overlay_->view(), {0, 0, view_.width, view_.height});
    if (guest_started_) updateGameSurfaceFrame();
    shell_changed();
}

// Builds the shell's view anew from the current state instead of altering it, so it has to be
// called after each change to the picker, the quick menu or the view size. The picker takes
// precedence over the menu, and with neither there is no shell view.
void LauncherController::shell_changed() {
    if (shell_view_) host_view_destroy(shell_view_);
    shell_view_ = nullptr;
    // A member, because the views are given its address. The handlers only post, so the view is
    // not destroyed while its own handler is running.
    shell_actions_ = {this, [](void* self, long index) { static_cast<LauncherController*>(self)->post_tap(0, index); },
                      [](void* self) { static_cast<LauncherController*>(self)->post_tap(1, 0); },
                      [](void* self) { static_cast<LauncherController*>(self)->post_tap(2, 0); }};
    if (picker_) shell_view_ = save_picker_view(*picker_, view_.width, view_.height, &shell_actions_);
    else if (quick_menu_open_) shell_view_ = quick_menu_view(quick_menu_, view_.width, view_.height, &shell_actions_);
    if (!window_) return;
    std::vector<host_view*> views;
    if (overlay_) views.push_back(overlay_->view());
    if (shell_view_) views.push_back(shell_view_);
    window_->setViews(views);
}

void LauncherController::post_tap(int what, long index) {
    host_main_queue_post(
        [](void* u) {
            std::unique_ptr<shell_tap> t(static_cast<shell_tap*>(u));
            if (t->alive.expired()) return;
            LauncherController* l = t->launcher;
            // The picker is looked up when the task runs, not when the tap was made. Confirm and
            // cancel have a meaning for the picker only and are dropped without one; an entry can
            // also belong to the quick menu.
            TelvoroSavePickerController* p = l->picker_.get();
            if (t->what == 0 && p) p->didSelectRow(t->index);
            else if (t->what == 0 && l->quick_menu_open_) l->chooseQuickMenuEntry((size_t)t->index);
            else if (t->what == 1 && p) p->onConfirm();
            else if (t->what == 2 && p) p->onCancel();
        },
        new shell_tap{this, alive_, what, index});
}

// --- The end of the game --------------------------------------------------

void LauncherController::quitGame(const char* why) {
    // The first request counts: quitting_ is not reset, so later calls and their reasons are
    // ignored.
    if (quitting_) return;
    quitting_ = true;
    // Only the pointer is kept, and another thread reads it later, so the text has to live on as a
    // string literal does.
    quit_why_ = why;
    diag_note(stderr, "[launcher] %s: the game is asked to exit\n", why);
    quick_menu_open_ = false;
    // A pending choice ends as no choice, so the game's thread goes on.
    picker_.reset();
    shell_changed();
    // With no guest running there is nothing to wait for, and the session ends with result 0.
    if (!guest_started_) {
        if (onSessionEnded) onSessionEnded(0);
        return;
    }
    const uint32_t asked = cellSysutil_request_exit_game();
    diag_note(stderr, "[launcher] Exit request sent to %u system callback(s)\n", asked);
    // If at least one callback was asked, the game gets 5000000000 ns, which is 5 seconds, to end
    // by itself.
    if (asked) quit_timer_ = host_timer_start(k_quit_grace_ns, quit_grace_task, this);
    // Nothing to ask, or no timer to wait with: the end comes now.
    if (!quit_timer_) end_game_now();
}

void LauncherController::quit_grace_task(void* self) {
    LauncherController* l = static_cast<LauncherController*>(self);
    host_timer_cancel(l->quit_timer_);
    // Cleared so that the destructor does not cancel the same timer again.
    l->quit_timer_ = 0;
    // A game that has ended in the meantime went through session_end, which cleared
    // guest_started_, and nothing is left to force.
    if (l->guest_started_) l->end_game_now();
}

// Both ways here begin in quitGame, so quit_why_ is set by now.
void LauncherController::end_game_now() {
    // Off the main queue: the end waits for work the main queue does (the
    // movie's close).
    const guest_start_services* services = services_;
    // Taken as locals, so the detached thread uses no member of a controller that it may outlive.
    const char* why = quit_why_;
    std::thread([services, why] {
        host_thread_set_name("quit");
        services->end_guest(services->user, 0, why);
    }).detach();
}
