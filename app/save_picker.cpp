/*
 * Lets the player pick a saved game while the calling thread waits. choose_save turns the records
 * into rows, posts the picker to the main queue and blocks on a semaphore. There the picker moves
 * its selection on controller, terminal and row input until a confirm, cancel or time-out sends a
 * choice through its completion callback, which stores the result and wakes the caller. The
 * callback is emptied before it is called, and the destructor calls one still left, so a dropped
 * picker also releases the waiting thread.
 */
#include "app/save_picker.h"

#include <stb_image.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/launcher_controller.h"
#include "app/launcher_text.h"
#include "input/telvoro_controllers.h"
#include "platform/host_file.h"
#include "platform/host_folders.h"
#include "platform/host_queue.h"
#include "runtime/core/switches.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/sysutil/cellSaveData.h"

namespace {

std::atomic<LauncherController*> s_launcher{nullptr};

constexpr uint16_t k_up = 1u << 4, k_down = 1u << 6, k_circle = 1u << 13, k_cross = 1u << 14;
constexpr const char* k_sep = "  \xC2\xB7  ";

// One code point of RFC 3629 UTF-8 at s[i]; -1 for an ill-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
long utf8_next(const std::string& s, size_t* i) {
    const auto byte = [&](size_t k) { return (unsigned char)s[k]; };
    const unsigned char c = byte(*i);
    int n;
    long cp, min;
    if (c < 0x80) {
        (*i)++;
        return c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        // C0 and C1 are left out because they could only begin overlong forms. Example: C3 B1
        // gives 3 << 6 | 0x31 = 0xF1.
        n = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    for (int k = 1; k <= n; k++) {
        // Covers a sequence cut off by the end of the text. *i moves only on success.
        if (*i + k >= s.size()) return -1;
        const unsigned char t = byte(*i + k);
        if ((t & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (t & 0x3F);
    }
    // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
    // 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *i += (size_t)n + 1;
    return cp;
}

// Unicode white space and line breaks.
bool is_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Trims valid UTF-8 text; empty for text that is not valid UTF-8.
std::string trim(const std::string& s) {
    // Byte offsets of the first non-space character and of the point just after the last one; end
    // moves on with each such character, so inner blanks stay.
    size_t i = 0, first = std::string::npos, end = 0;
    while (i < s.size()) {
        const size_t at = i;
        const long cp = utf8_next(s, &i);
        if (cp < 0) return "";
        if (!is_space(cp)) {
            if (first == std::string::npos) first = at;
            end = i;
        }
    }
    return first == std::string::npos ? "" : s.substr(first, end - first);
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Keeps empty parts, so n separators give n + 1 parts: "a::b" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Replaces the first "%@" alone and inserts arg as it is, so percent signs in a save's name are
// not taken for format codes.
std::string printf_text(const char* fmt, const std::string& arg) {
    std::string out(fmt);
    const size_t at = out.find("%@");
    if (at != std::string::npos) out.replace(at, 2, arg);
    return out;
}

bool readable(const std::string& path) { return !path.empty() && host_file_probe(path.c_str()) == HOST_FILE_OK; }

// The game's icon: the unpacked game's in Documents; the mounted image's is
// read by the preview itself.
std::string game_icon_path() {
    char docs[4096];
    if (!host_folder_path(HOST_FOLDER_DOCUMENTS, false, docs, sizeof docs)) return "";
    const std::string path = std::string(docs) + "/game/PS3_GAME/ICON0.PNG";
    return readable(path) ? path : "";
}

// Accepts hours:minutes:seconds with two-digit minutes and seconds up to 59 and one or more hour
// digits: "112:05:33" passes, "1:5:00" does not. The digit test comes first, because atoi would
// read "5x" as 5.
bool play_time_value(const std::string& v) {
    const std::vector<std::string> p = split(v, ':');
    if (p.size() != 3 || p[1].size() != 2 || p[2].size() != 2) return false;
    for (const std::string& part : p)
        if (!all_digits(part)) return false;
    return atoi(p[1].c_str()) <= 59 && atoi(p[2].c_str()) <= 59;
}

// Builds one row from a record: the slot number from the folder name, the date from mtime, and the
// player's name and play time from "Key: value" lines in the detail text. A missing piece falls
// back or is left out; an empty dirName makes save_slot_rows drop the row.
TelvoroSaveSlotModel record_row(const ps3_savedata_detail& e, int i, const std::string& icon) {
    TelvoroSaveSlotModel m;
    const std::string name = save_field_text(e.dir_name, sizeof e.dir_name);
    // The digits after the last '-' are the slot: "ABC-7" gives "07", "ABC-012" gives "012". A
    // name without such an ending uses the record's position, so i = 0 gives "01".
    const size_t dash = name.rfind('-');
    std::string slot;
    if (dash != std::string::npos && all_digits(name.substr(dash + 1)))
        slot = name.size() - dash - 1 >= 2 ? name.substr(dash + 1) : "0" + name.substr(dash + 1);
    else {
        char n[16];
        snprintf(n, sizeof n, "%02d", i + 1);
        slot = n;
    }
    const std::string slot_label = printf_text(L("Slot %@", "Ranura %@"), slot);
    std::string date = L("Unknown date", "Fecha desconocida");
    const time_t t = (time_t)e.mtime;
    struct tm tm;
    if (e.mtime > 0 && localtime_r(&t, &tm)) {
        char d[64];
        snprintf(d, sizeof d, "%04d-%02d-%02d  %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min);
        date = d;
    }
    const std::string title = save_field_text(e.title, sizeof e.title);
    const std::string detail = save_field_text(e.detail, sizeof e.detail);
    std::string display, badge, play;
    static const struct {
        const char* key;
        const char* code;
    } k_play_keys[] = {{"Play Time", "EN"},       {"Spielzeit", "DE"},      {"Temps de jeu", "FR"},
                       {"Tiempo de juego", "ES"}, {"Tempo di gioco", "IT"}, {"Gespeeld", "NL"},
                       {"Speltid", "SV"}};
    for (const std::string& line : split(detail, '\n')) {
        // The first colon splits, so "Play Time: 12:05:33" keeps the whole time as its value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (display.empty())
            for (const char* k : {"Name", "Nom", "Nombre", "Nome", "Naam", "Namn"})
                if (strcasecmp(key.c_str(), k) == 0) display = value;
        // The key's language gives the badge. The time must be well formed; otherwise a later line
        // may still fill both.
        if (badge.empty() && play_time_value(value))
            for (const auto& k : k_play_keys)
                if (strcasecmp(key.c_str(), k.key) == 0) {
                    badge = k.code;
                    play = value;
                    break;
                }
    }
    m.dirName = name;
    m.titleText = !display.empty() ? display : !title.empty() ? title : slot_label;
    m.subText = save_field_text(e.subtitle, sizeof e.subtitle);
    m.badge = badge;
    m.playTime = play;
    m.dateText = date;
    if (e.size_kb) m.sizeText = std::to_string(e.size_kb) + " KB";
    std::vector<std::string> meta;
    if (!display.empty() || !title.empty()) meta.push_back(slot_label);
    if (!play.empty()) meta.push_back(play);
    meta.push_back(date);
    for (size_t k = 0; k < meta.size(); k++) m.metaLine += (k ? k_sep : "") + meta[k];
    const std::string folder = save_field_text(e.path, sizeof e.path);
    // The record's own icon is preferred; icon, which may be empty, is the game's shared fallback.
    // An empty path later makes the preview try the mounted image.
    const std::string own = folder.empty() ? "" : folder + "/ICON0.PNG";
    m.iconPath = readable(own) ? own : icon;
    return m;
}

// The image a preview can show: a file the decoder reads.
bool decodable_file(const std::string& path) {
    int w, h, c;
    return !path.empty() && stbi_info(path.c_str(), &w, &h, &c) && w > 0 && h > 0;
}

bool decodable_romfs_icon() {
    if (!telvoro_ios_romfs_is_mounted()) return false;
    void* data = nullptr;
    uint64_t size = 0;
    if (telvoro_ios_romfs_read_all("PS3_GAME/ICON0.PNG", &data, &size) != 0) return false;
    int w, h, c;
    // The decoder takes the length as an int, so a larger size is refused before the cast.
    const bool ok = size <= INT32_MAX && stbi_info_from_memory((const uint8_t*)data, (int)size, &w, &h, &c) && w > 0;
    // The buffer from a successful read belongs to this function and is freed whether or not it
    // decoded.
    free(data);
    return ok;
}

// What a chooser call and its main-queue block share.
struct choose_call {
    // The struct lives on the stack of choose_save, which waits on this; nothing may touch it
    // after the signal.
    host_semaphore done;
    std::optional<std::string> result;
    std::vector<TelvoroSaveSlotModel> rows;
    long selected;
    bool is_save;
};

void present_picker(void* p) {
    choose_call* call = static_cast<choose_call*>(p);
    LauncherController* launcher = s_launcher.load();
    // The waiting thread must be released here too; result stays empty, which means no choice.
    if (!launcher) {
        host_semaphore_signal(&call->done);
        return;
    }
    auto picker = std::make_unique<TelvoroSavePickerController>(call->is_save, call->rows, call->selected);
    picker->completion = [call](std::optional<std::string> choice) {
        // Written before the signal, since the woken thread reads result and then lets the struct
        // go.
        call->result = std::move(choice);
        host_semaphore_signal(&call->done);
    };
    // A launcher that already presents something drops the picker, which
    // then answers no choice.
    launcher->presentPicker(std::move(picker));
}

}  // namespace

// strnlen stops at width, because a field filled to its end may have no terminating zero.
std::string save_field_text(const char* field, size_t width) { return trim(std::string(field, strnlen(field, width))); }

void telvoro_ios_set_save_picker(LauncherController* launcher) {
    // Stored before the chooser is registered, so the first call already finds the launcher. Null
    // unregisters the chooser.
    s_launcher.store(launcher);
    ps3_savedata_set_chooser(launcher ? choose_save : nullptr);
}

LauncherController* telvoro_ios_save_picker(void) { return s_launcher.load(); }

std::vector<TelvoroSaveSlotModel> save_slot_rows(int is_save, const ps3_savedata_detail* entries, int count,
                                                 int focus, const char* new_slot_name, long* selected) {
    std::vector<TelvoroSaveSlotModel> rows;
    long focused = -1;
    const std::string icon = game_icon_path();
    if (is_save && new_slot_name && *new_slot_name) {
        const std::string name = save_field_text(new_slot_name, 32);
        if (!name.empty()) {
            TelvoroSaveSlotModel m;
            m.isNewSlot = true;
            m.dirName = name;
            m.titleText = L("New Game", "Nueva partida");
            m.metaLine = printf_text(L("Create slot · %@", "Crear ranura · %@"), name);
            m.iconPath = icon;
            rows.push_back(m);
        }
    }
    for (int i = 0; entries && i < count; i++) {
        TelvoroSaveSlotModel m = record_row(entries[i], i, icon);
        if (m.dirName.empty()) continue;
        // focus counts records while the selection counts rows, so it is translated here: with a
        // new-slot row in front, focus 0 becomes row 1, and skipped records shift it back. No
        // match selects row 0.
        if (i == focus) focused = (long)rows.size();
        rows.push_back(std::move(m));
    }
    if (selected) *selected = focused >= 0 ? focused : 0;
    return rows;
}

int choose_save(int is_save, const ps3_savedata_detail* entries, int count, int focus, const char* new_slot_name,
                char* out, int out_size) {
    // On the main thread the wait below would block the queue that has to run present_picker, so
    // the call is refused.
    if (out_size <= 0 || !out || host_main_queue_is_main_thread()) return 0;
    choose_call call;
    host_semaphore_init(&call.done, 0);
    call.rows = save_slot_rows(is_save, entries, count, focus, new_slot_name, &call.selected);
    call.is_save = is_save != 0;
    host_main_queue_post(present_picker, &call);
    host_semaphore_wait(&call.done);
    host_semaphore_destroy(&call.done);
    if (!call.result) return 0;
    // The name needs room for its terminator. One that does not fit counts as no choice rather
    // than being cut, as a shortened name could denote another folder.
    if (call.result->size() >= (size_t)out_size) return 0;
    memcpy(out, call.result->c_str(), call.result->size() + 1);
    return 1;
}

// --- The picker -------------------------------------------------------------

TelvoroSavePickerController::TelvoroSavePickerController(bool is_save, std::vector<TelvoroSaveSlotModel> models,
                                                         long selected)
    : is_save_(is_save), models_(std::move(models)), selected_(selected) {}

TelvoroSavePickerController::~TelvoroSavePickerController() {
    stop_timer();
    if (completion) {
        auto c = std::move(completion);
        completion = nullptr;
        c(std::nullopt);
    }
}

// Also gives the terminal back. The handles are reset to 0, so repeated calls do nothing.
void TelvoroSavePickerController::stop_timer() {
    if (pad_timer_) host_timer_cancel(pad_timer_);
    if (timeout_timer_) host_timer_cancel(timeout_timer_);
    pad_timer_ = timeout_timer_ = 0;
    if (terminal_open_) terminal_keys_close();
    terminal_open_ = false;
}

void TelvoroSavePickerController::viewDidLoad() {
    title_ = is_save_ ? L("SAVE GAME", "GUARDAR PARTIDA") : L("LOAD GAME", "CARGAR PARTIDA");
    const long n = (long)models_.size();
    // -1 stands for no selection, which onConfirm and updateSelectionUI rule out; an out-of-range
    // start falls to the first row.
    if (n == 0) selected_ = -1;
    else if (selected_ < 0 || selected_ >= n) selected_ = 0;
    updateSelectionUI();
    uint16_t mask = 0;
    uint8_t lx = 128, ly = 128;
    // Buttons already down at opening count as previous, so the press that led here does not
    // confirm until it is released and pressed again.
    if (telvoro_ios_gc_poll(0, &mask, &lx, &ly, nullptr, nullptr, nullptr, nullptr)) prev_buttons_ = mask;
}

void TelvoroSavePickerController::viewDidAppear() {
    stop_timer();
    pad_timer_ = host_timer_start(1000000000ull / 30, pad_tick, this);
    // Without a player to answer, the picker may be told to give up.
    timeout_s_ = (long)ps3_env_i64("PS3_SAVEDATA_PICKER_TIMEOUT", 0);
    if (timeout_s_ > 0) timeout_timer_ = host_timer_start((uint64_t)timeout_s_ * 1000000000ull, time_out, this);
    if (reads_terminal_ && terminal_keys_open()) {
        terminal_open_ = true;
        updateSelectionUI();
    }
}

void TelvoroSavePickerController::viewWillDisappear() { stop_timer(); }

void TelvoroSavePickerController::pad_tick(void* self) {
    auto* p = static_cast<TelvoroSavePickerController*>(self);
    p->pollController();
    // Terminal keys share the controller's timer, so both are read about 30 times a second.
    if (p->terminal_open_)
        terminal_keys_poll(
            [](void* user, terminal_key key, int digit) {
                static_cast<TelvoroSavePickerController*>(user)->onTerminalKey(key, digit);
            },
            p);
}

void TelvoroSavePickerController::time_out(void* self) {
    auto* p = static_cast<TelvoroSavePickerController*>(self);
    fprintf(stderr, "[savedata] picker: no choice after %ld s (PS3_SAVEDATA_PICKER_TIMEOUT)\n", p->timeout_s_);
    p->onCancel();
}

void TelvoroSavePickerController::selectPrevious() {
    if (selected_ <= 0 || models_.empty()) return;
    selected_--;
    updateSelectionUI();
}

void TelvoroSavePickerController::selectNext() {
    if (selected_ + 1 >= (long)models_.size()) return;
    selected_++;
    updateSelectionUI();
}

void TelvoroSavePickerController::onTerminalKey(terminal_key key, int digit) {
    switch (key) {
        case TERMINAL_KEY_UP: typed_.clear(), selectPrevious(); break;
        case TERMINAL_KEY_DOWN: typed_.clear(), selectNext(); break;
        case TERMINAL_KEY_DIGIT:
            // A fourth digit is ignored, and up or down discards what was typed.
            if (typed_.size() < 3) typed_ += (char)('0' + digit);
            break;
        case TERMINAL_KEY_ENTER: {
            if (typed_.empty()) return onConfirm();
            // Typed numbers start at 1, rows at 0: "12" gives row 11, and "0" gives -1, which is
            // refused with the selection unchanged.
            const long row = atol(typed_.c_str()) - 1;
            typed_.clear();
            if (row < 0 || row >= (long)models_.size()) return updateSelectionUI();
            selected_ = row;
            onConfirm();
            break;
        }
        case TERMINAL_KEY_ESCAPE: onCancel(); break;
    }
}

void TelvoroSavePickerController::pollController() {
    uint16_t mask = 0;
    uint8_t lx = 128, ly = 128;
    if (!telvoro_ios_gc_poll(0, &mask, &lx, &ly, nullptr, nullptr, nullptr, nullptr)) return;
    polls_++;
    // Keeps the bits that are down now and were up at the last poll, so a held button acts once.
    const uint16_t pressed = mask & (uint16_t)~prev_buttons_;
    prev_buttons_ = mask;
    // The stick rests near 128 and steps once per push: ly = 40 moves up, and it has to come back
    // to 64 or more before another push counts.
    const bool up = (pressed & k_up) || (ly <= 63 && !prev_stick_up_);
    const bool down = (pressed & k_down) || (ly >= 193 && !prev_stick_down_);
    prev_stick_up_ = ly < 64;
    prev_stick_down_ = ly > 192;
    const long n = (long)models_.size();
    // A move ends the poll, so a cross or circle pressed in the same poll is dropped.
    if (up && n > 0 && selected_ > 0) return selectPrevious();
    if (down && n > 0 && selected_ + 1 < n) return selectNext();
    if (pressed & k_cross) onConfirm();
    else if (pressed & k_circle) onCancel();
}

void TelvoroSavePickerController::updateSelectionUI() {
    const long n = (long)models_.size();
    if (n > 0 && selected_ >= 0 && selected_ < n) {
        const TelvoroSaveSlotModel& m = models_[(size_t)selected_];
        char counter[48];
        snprintf(counter, sizeof counter, "%02ld / %02ld", selected_ + 1, n);
        counter_ = counter;
        confirm_enabled_ = true;
        // A file that cannot be decoded falls to a symbol; the mounted image's icon is tried just
        // when the row has no path at all.
        if (!m.iconPath.empty() && decodable_file(m.iconPath)) preview_image_ = "file:" + m.iconPath;
        else if (m.iconPath.empty() && decodable_romfs_icon()) preview_image_ = "romfs:PS3_GAME/ICON0.PNG";
        else preview_image_ = m.isNewSlot ? "symbol:plus.rectangle.on.folder" : "symbol:internaldrive";
        preview_title_ = m.titleText;
        std::vector<std::string> lines;
        if (!m.subText.empty()) lines.push_back(m.subText);
        if (!m.playTime.empty()) lines.push_back(printf_text(L("Time: %@", "Tiempo: %@"), m.playTime));
        if (!m.dateText.empty()) lines.push_back(printf_text(L("Date: %@", "Fecha: %@"), m.dateText));
        if (!m.sizeText.empty()) lines.push_back(printf_text(L("Size: %@", "Tamaño: %@"), m.sizeText));
        if (!m.dirName.empty()) lines.push_back(printf_text(L("Folder: %@", "Carpeta: %@"), m.dirName));
        preview_details_.clear();
        for (size_t k = 0; k < lines.size(); k++) preview_details_ += (k ? "\n" : "") + lines[k];
    } else {
        counter_ = "00 / 00";
        confirm_enabled_ = false;
        preview_image_ = "symbol:tray";
        preview_title_ = L("No saved games", "Sin partidas guardadas");
        preview_details_ = L("Start a new game in-game to create a save.",
                             "Crea una partida nueva desde el juego para guardarla.");
    }
    // Comes last, so the listener sees a counter, preview and confirm state that belong together.
    if (onChanged) onChanged(*this);
}

void TelvoroSavePickerController::finishWithChoice(std::optional<std::string> choice) {
    stop_timer();
    // Taken out first, so neither a second confirm nor the destructor can answer again.
    auto c = std::move(completion);
    completion = nullptr;
    if (!c) return;
    // Captures copies and not this, so it can run after the picker is destroyed. dismiss must run
    // it, or choose_save keeps waiting.
    auto done = [c, choice] { c(choice); };
    if (dismiss) dismiss(done);
    else done();
}

void TelvoroSavePickerController::onConfirm() {
    if (selected_ >= 0 && selected_ < (long)models_.size()) finishWithChoice(models_[(size_t)selected_].dirName);
}

void TelvoroSavePickerController::onCancel() { finishWithChoice(std::nullopt); }

void TelvoroSavePickerController::didSelectRow(long row) {
    if (row < 0 || row >= (long)models_.size()) return;
    if (row == selected_) {
        onConfirm();
        return;
    }
    selected_ = row;
    updateSelectionUI();
}

std::string save_picker_text(const TelvoroSavePickerController& p) {
    std::string out = p.title() + " · Telvoro: Vandrell  " + p.counter() + "\n";
    const long sel = p.selectedIndex();
    for (long i = 0; i < (long)p.models().size(); i++) {
        // Without a terminal the text shows the selected row alone; with one, the rows are listed
        // with the numbers onTerminalKey accepts.
        if (i != sel && !p.readsTerminal()) continue;
        const TelvoroSaveSlotModel& m = p.models()[(size_t)i];
        const std::string mark = i == sel ? "> " : "  ";
        const std::string number = p.readsTerminal() ? std::to_string(i + 1) + "  " : "";
        const std::string indent(number.size(), ' ');
        out += mark + number + m.titleText + (m.badge.empty() ? "" : "  ") + m.badge + "\n  " + indent + m.metaLine +
               "\n";
    }
    out += p.previewTitle() + "\n" + p.previewDetails() + "\n";
    if (p.readsTerminal())
        out += L("Up and Down move, Enter chooses, Escape cancels; or type a row's number and Enter.\n",
                 "Arriba y Abajo mueven, Intro elige, Escape cancela; o escribe el número de una fila e Intro.\n");
    return out;
}
