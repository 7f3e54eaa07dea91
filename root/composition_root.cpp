// The composition root: binds every layer's records at start-up.
#include "root/composition_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/diag_log.h"
#include "app/movie_player.h"
#include "app/telvoro_input_bridge.h"
#include "generated/spu/spu_images.h"
#include "input/telvoro_controllers.h"
#include "platform/host_file.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/stubs.h"
#include "runtime/core/vm.h"
#include "runtime/diag/diag_install.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/codec/sail_video.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/sys_fs.h"
#include "runtime/hle/fs/vfs_path.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/sys_rsx.h"
#include "runtime/hle/input/cellAvconfExt.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNpScore.h"
#include "runtime/hle/net/sys_net.h"
#include "runtime/hle/spurs/cellSpurs_queue.h"
#include "runtime/hle/spurs/spu_image_register.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_pm.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/hle/sysutil/cellGame.h"
#include "runtime/hle/sysutil/cellOskDialog.h"
#include "runtime/hle/sysutil/cellSaveData.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/rsx_walker_state.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace {

// Flushes after each line so that progress shows at once even when stdout is a pipe or a file,
// where the C library would otherwise hold lines back until its buffer fills.
void line_out(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

// ---- The runner's steps -----------------------------------------------------

int apply_store_patches(void*) {
    // Both patches below work within this one length, worked out from the size of guest memory.
    const uint64_t length = telvoro::store_image_length(ppu_vm_size);
    const bool hidden = telvoro::apply_hidden_telvoro_store_patch(vm_base, length);
    if (hidden) line_out("[store] hidden Telvoro store patch applied (Pelgar WA/EA/LI/DA/WI, Skorlith, Dembro, Hulvenmoor WI)");
    else fprintf(stderr, "[store] hidden Telvoro store patch skipped (ELF signature mismatch)\n");
    // Tried whether or not the first patch took: the two are independent, and each reports its own
    // outcome.
    if (telvoro::apply_all_attributes_store_patch(vm_base, length))
        line_out("[store] all-attribute Telvoro store patch applied (38/38 base slots enabled for all 6 attributes)");
    else fprintf(stderr, "[store] all-attribute Telvoro store patch skipped (ELF signature mismatch)\n");
    // Only the hidden-store patch decides the result. If that one is skipped and the all-attribute
    // patch is applied, the runner still gets false.
    return hidden;
}

// The tests run in a fixed order. With the mod switched off the overlay is never installed, and
// when the overlay install fails the store patch is not tried, so guest memory is not patched for
// content whose files are not in place.
void install_content_mod(void*, const char* vfs_root) {
    if (!telvoro::is_qeth_mod_enabled() || !telvoro_install_qeth_d00_overlay(vfs_root)) return;
    if (telvoro::apply_qeth_store_patch(vm_base, telvoro::store_image_length(ppu_vm_size)))
        line_out("[qeth] store/stats patch applied (sp=66 Nylvar, slot 38, 500 BP, 470G)");
    else fprintf(stderr, "[qeth] store/stats patch skipped (ELF signature mismatch)\n");
}

// The disc folder's PARAM.SFO, else the game image's when one is mounted.
void load_param_sfo(void*, const char* path) {
    // The image is consulted only when the host file cannot be used and an image is mounted. When
    // neither name can be read from it, control falls through to the host path as if there were no
    // image.
    if (host_file_probe(path) != HOST_FILE_OK && telvoro_ios_romfs_is_mounted()) {
        // Two layouts are tried in this order: an image holding the whole disc tree, then one
        // whose root is the game folder itself. The first that reads wins.
        for (const char* in_image : {"PS3_GAME/PARAM.SFO", "PARAM.SFO"}) {
            void* bytes = nullptr;
            uint64_t size = 0;
            if (telvoro_ios_romfs_read_all(in_image, &bytes, &size) != 0) continue;
            const std::string name = std::string("romfs.img:") + in_image;
            // The source is named after its place in the image, for example
            // romfs.img:PS3_GAME/PARAM.SFO. The string dies at the end of this pass.
            cellGame_init_from_paramsfo_bytes(static_cast<const uint8_t*>(bytes), size, name.c_str());
            // The reader handed over a heap block, which is released here after the parse, so
            // nothing may keep a pointer into it.
            free(bytes);
            return;
        }
    }
    // Reached with a usable host file, with no image mounted, or after both image names failed.
    cellGame_init_from_paramsfo(path);
}
const char* title_id(void*) { return cellGame_get_title_id(); }
void set_osk_default(void*, const char* text) { cellOskDialogSetDefaultResponse(text); }

// Returns 0 and leaves *code untouched while the guest has not called exit. A caller must test the
// result before it reads the code, since an exit code of 0 is a valid one.
int process_exit_code(void*, int* code) {
    if (!g_sys_process_exit_called) return 0;
    *code = (int)g_sys_process_exit_code;
    return 1;
}

// The order matters: the SPU threads are stopped first, then video and audio, and the rendering
// backend goes last, so what may still produce work ends before what consumes it.
void shutdown(void*) {
    spu_threads_shutdown(2000);
    telvoro_shutdown_video();
    cellAudioQuit();
    rsx_metal_backend_shutdown();
}

// A boot failure is an exit's reason: the log and the terminal.
void report_failure(void*, const char* text) { diag_error("%s", text); }

// The step wrappers share one signature so that k_steps can hold them all. The two portrait steps
// use their path argument, and theirs are the two rows of k_steps whose last field is 1; the
// others ignore it.
void step_recomp(void*, const char*) { ppu_recomp_register(); }
void step_prx_modules(void*, const char*) { ps3_load_prx_modules(); }
void step_hle(void*, const char*) { ppu_hle_init(); }
void step_pause_trace(void*, const char*) { telvoro_install_pause_trace(); }
void step_pc_input(void*, const char*) { telvoro_install_pc_input(); }
void step_portrait(void*, const char* root) { telvoro_install_portrait_patch(root); }
void step_portrait_bridge(void*, const char* root) { telvoro_install_portrait_d00_bridge(root); }
void step_sysprx(void*, const char*) { ppu_sysprx_register(); }
void step_fs(void*, const char*) { ppu_fs_register(); }
void step_syscalls(void*, const char*) { lv2_init_syscalls(); }
void step_video(void*, const char*) { telvoro_install_video(); }

// Takes a copy under the queue's lock, so the four scalars and the array belong to the same
// moment. The array is filled separately because the initialiser leaves it zeroed.
void lfq_state(void*, runner_lfq* out) {
    std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
    *out = runner_lfq{g_ps3_lfq_ea, g_ps3_lfq_depth, g_ps3_lfq_size, g_ps3_lfq_first_n, {}};
    // The size comes from the destination, so g_ps3_lfq_first must hold at least as many bytes as
    // runner_lfq::first.
    memcpy(out->first, g_ps3_lfq_first, sizeof out->first);
}

// The function table first, so hooks replace its entries.
const runner_step k_steps[] = {
    {"ppu_recomp_register", step_recomp, 0},
    {"ps3_load_prx_modules", step_prx_modules, 0},
    {"ppu_hle_init", step_hle, 0},
    {"telvoro_install_pause_trace", step_pause_trace, 0},
    {"telvoro_install_pc_input", step_pc_input, 0},
    {"telvoro_install_portrait_patch", step_portrait, 1},
    {"telvoro_install_portrait_d00_bridge", step_portrait_bridge, 1},
    {"ppu_sysprx_register", step_sysprx, 0},
    {"ppu_fs_register", step_fs, 0},
    {"lv2_init_syscalls", step_syscalls, 0},
    {"telvoro_install_video", step_video, 0},
};

// Filled by position: an entry moved or added here must match the field order of runner_services.
// The leading null is the user pointer, which is why the callbacks above leave their first
// parameter unnamed.
const runner_services k_runner = {nullptr,         apply_store_patches, install_content_mod,
                                  load_param_sfo,  title_id,            set_osk_default,
                                  k_steps,         sizeof k_steps / sizeof k_steps[0],
                                  process_exit_code, shutdown,        report_failure,
                                  &function_table_code_identity, lfq_state};

// ---- The kernel's neighbours -------------------------------------------------

void fs_init(void*, lv2_syscall_fn* table) { sys_fs_init(table); }
void rsx_init(void*, lv2_syscall_fn* table) { sys_rsx_init(table); }
const char* online_identity(void*) { return np_psnr_identity(); }
int64_t lock_line_classify(void*, uint32_t ea, uint64_t flags) { return lv2_spu_lock_line_classify(ea, flags); }
// A relaxed load gives the address alone. It orders no other memory, so a reader may not infer
// from a non-zero value that other writes made before it are visible.
uint32_t spurs_context(void*) { return g_compat_spurs_ctx_ea.load(std::memory_order_relaxed); }
// Returns the image's size on success and 0 on failure. A size of 0 short-circuits, so nothing is
// dispatched for an address where no image was measured; a refused dispatch gives 0 as well.
uint32_t spu_task_start(void*, uint32_t elf, uint32_t limit, uint32_t context) {
    const uint32_t size = (uint32_t)spu_elf_image_size_at(elf, limit);
    return size && spu_workload_dispatch_async(elf, size, context, 0, 0) ? size : 0;
}

// Starts from a zeroed record, lets the SPU runtime fill in its own hooks, then sets the six
// fields below. The later assignments win should both set the same field, so the bind call must
// stay first.
lv2_upper_hooks make_kernel_hooks(void) {
    lv2_upper_hooks h{};
    sys_spu_bind_kernel_hooks(&h);
    h.sys_fs_init = fs_init;
    h.sys_rsx_init = rsx_init;
    h.online_identity = online_identity;
    h.spu_lock_line_classify = lock_line_classify;
    h.spurs_context = spurs_context;
    h.spu_task_start = spu_task_start;
    return h;
}

// These wrappers drop the user pointer and forward to one registration each. k_sysprx_libraries
// lists them by position, in the order they are defined here.
void gcm_init_row(void*) { cellGcm_register_init_row(); }
// Hands the network layer the graphics library's guest allocator, which keeps the two layers from
// depending on each other directly.
void net_host(void*) { ps3_net_host_register(gcm_guest_alloc); }
void np_score(void*) { np_score_register_ctx(); }
void save_data(void*) { cellSaveData_register_ctx_handlers(); }
void avconf(void*) { avconf_register_ctx(); }
void net_offline(void*) { sys_net_register_offline_rows(); }
void gcm_callback(void*) { cellGcm_register_callback(); }

// Filled by position, with a null user pointer first; swapping two entries would still compile, as
// all the callbacks have the same type.
const sysprx_library_hooks k_sysprx_libraries = {nullptr,   gcm_init_row, net_host,    np_score,
                                                 save_data, avconf,       net_offline, gcm_callback};

// ---- The graphics library's draw engine ------------------------------------

int engine_enabled(void*) { return rsx_draw_engine_enabled(); }
void engine_note_flip(void*, uint32_t id) { rsx_draw_engine_note_flip(id); }
void engine_display_buffer(void*, uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                           uint32_t height) {
    rsx_draw_engine_set_display_buffer(id, location, offset, pitch, width, height);
}

void engine_method(void*, uint32_t key, uint32_t value) { rsx_draw_engine_method(key, value); }

// Spreads the packed arguments out in their given order. The caller's array must hold at least 18
// words, a[0] to a[17], because no length comes with it.
int engine_blit(void*, const uint32_t* a) {
    return rsx_draw_engine_blit(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                                a[13], a[14], a[15], a[16], a[17]);
}
void engine_guest_read(void*, uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    rsx_draw_engine_guest_read(is_main, offset, pitch, width, height);
}
void engine_guest_wrote(void*, uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    rsx_draw_engine_guest_wrote(is_main, offset, pitch, width, height);
}

// Positional like the other records: the order here must follow the fields of
// gcm_draw_engine_hooks, not the order of the definitions above.
const gcm_draw_engine_hooks k_draw_engine = {nullptr,          engine_enabled, engine_note_flip,  engine_display_buffer,
                                             engine_method,    engine_blit,    engine_guest_read, engine_guest_wrote};

// ---- The title hooks' host: the shell's input bridge, the movie plane and
// the GCM flip count ---------------------------------------------------------

int bridge_gamepad_owns_port(void*, uint32_t port) { return telvoro_input_gamepad_owns_port(port) ? 1 : 0; }
void bridge_battle_prompt_port(void*, int32_t port) { telvoro_input_update_battle_prompt_port(port); }
void bridge_duel_prompt_ports(void*, int32_t a, int32_t b) { telvoro_input_update_duel_prompt_ports(a, b); }
void bridge_pause_prompts(void*) { telvoro_input_update_pause_prompts(); }
int32_t bridge_mouse_port(void*) { return telvoro_input_pc_mouse_port(); }
int bridge_mouse_enabled(void*) { return telvoro_input_pc_mouse_enabled() ? 1 : 0; }
// The int is turned into a bool by comparing with 0, so any non-zero value counts as showing.
void bridge_title_screen(void*, int showing) { telvoro_input_observe_title_screen(showing != 0); }
int bridge_exit_selection(void*) { return telvoro_input_exit_selection() ? 1 : 0; }
int bridge_pointer(void*, float* x, float* y) { return telvoro_input_pointer(x, y); }
int bridge_movie_active(void*) { return telvoro_ios_movie_active(); }
uint32_t bridge_flips(void*) { return cellGcm_flip_request_count(); }

// Positional, and several neighbours share a signature, so the compiler would not notice if two of
// them changed places.
const hooks_host k_hooks_host = {nullptr,          bridge_gamepad_owns_port, bridge_battle_prompt_port,
                                 bridge_duel_prompt_ports, bridge_pause_prompts, bridge_mouse_port,
                                 bridge_mouse_enabled,     bridge_title_screen,  bridge_exit_selection,
                                 bridge_pointer,           bridge_movie_active,  bridge_flips};

}  // namespace

// The generated SPU images are known before main and before any guest code
// runs: the program images, then the audio programs.
__attribute__((constructor)) void telvoro_spu_register_all_ctor(void) {
    // Runs as a load-time constructor, so the image tables must be usable without depending on
    // dynamic initialisation in another source file, whose order is not fixed.
    telvoro_spu_register_all(g_spu_program_images, g_spu_program_image_count);
    telvoro_audio_register(g_spu_audio_images, g_spu_audio_image_count);
}

// Hands over the generated registration function as a callback, so the core needs no knowledge of
// the table. The runner reaches this through the ppu_hle_init step, after the recompiled functions
// and the PRX modules.
void ppu_hle_init(void) { ppu_hle_init_table(ppu_hle_register_all); }

// Every record handed over by address has static lifetime, the kernel hooks included, so a layer
// may keep the pointer for as long as the process runs. Nothing here starts the guest: the
// registrations themselves run later, when the runner walks k_steps.
void kestrune_compose(void) {
    static const lv2_upper_hooks s_kernel_hooks = make_kernel_hooks();
    // The diagnostics' hooks are in place before anything is loaded.
    ps3_diag_install();
    // Installs only the runner's record; its callbacks and steps are not called at this point by
    // this function.
    runner_install(&k_runner);
    kestrune_install_frame_clock();
    lv2_install_core_hooks();
    cellGcm_install_core_hooks();
    cellGcm_draw_engine_install(&k_draw_engine);
    // The walker's hooks come from the renderer, so the GCM state is bound to it here instead of
    // including it.
    gcm_state_install(rsx_walker_state_hooks());
    spu_install_vm_hooks();
    // Gives the workload code the file system's path translation as a plain function pointer.
    spu_workload_install_hooks(sys_fs_translate_path);
    spurs_taskset_install();
    // The record was built on the first entry to this function, by make_kernel_hooks, and is
    // passed by address.
    lv2_upper_hooks_install(&s_kernel_hooks);
    ppu_sysprx_library_hooks_install(&k_sysprx_libraries);
    sail_movie_install(movie_sail_services());
    telvoro_controllers_install();
    hooks_host_install(&k_hooks_host);
}
