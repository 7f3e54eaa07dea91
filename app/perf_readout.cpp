/*
 * Samples a running game twice a second and reports frame rate, memory and CPU load. A repeating
 * timer runs the tick, which turns the growth of the frame counter into a rate for the overlay
 * and, at a slower pace, writes log lines from /proc and getrusage. CPU figures are differences
 * against baselines kept in file-level variables, so a sample also sets the starting point of the
 * next, and calls must not overlap on different threads.
 */
#include "app/perf_readout.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/tex_override.h"
#include "input/telvoro_touch.h"
#include "platform/host_queue.h"
#include "platform/mtl.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"

namespace {

// The previous "[POWER]" sample of the process.
double s_prev_cpu, s_prev_time;

// Per-thread CPU ticks at the last hot-thread sample.
constexpr int k_threads = 512;
struct thread_seen {
    uint64_t tid;
    uint64_t ticks;
};
thread_seen s_seen[k_threads];
int s_seen_count;
double s_seen_at;  // CLOCK_MONOTONIC seconds

double monotonic_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// A "Key:   N kB" line of a /proc file, in bytes; -1 when absent.
long long proc_kb(const char* path, const char* key) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long long v = -1;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0 && line[n] == ':') {
            // atoll skips the blanks after the colon and stops at the unit: "VmRSS:   2048 kB"
            // gives 2048 * 1024 = 2097152.
            v = atoll(line + n + 1) * 1024;
            break;
        }
    fclose(f);
    return v;
}

long long file_number(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char text[64] = "";
    const bool ok = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!ok || text[0] < '0' || text[0] > '9') return -1;  // "max" or nothing
    return atoll(text);
}

// Takes the smaller of the system's available memory and the room left under the cgroup limit.
// With 900 MB available, a 1000 MB limit and 400 MB used, the room is 600 MB and wins; with
// neither figure known the result is 0.
double available_bytes() {
    long long avail = proc_kb("/proc/meminfo", "MemAvailable");
    const long long limit = file_number("/sys/fs/cgroup/memory.max");
    const long long used = file_number("/sys/fs/cgroup/memory.current");
    if (limit >= 0 && used >= 0) {
        const long long room = limit > used ? limit - used : 0;
        if (avail < 0 || room < avail) avail = room;
    }
    return avail < 0 ? 0 : (double)avail;
}

// utime + stime of /proc/self/task/<tid>/stat (fields 14 and 15) and its
// start time (field 22), in clock ticks.
bool thread_ticks(const char* tid, uint64_t* ticks, uint64_t* start) {
    char path[320], text[1024];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    FILE* f = fopen(path, "r");
    if (!f) return false;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char* p = strrchr(text, ')');  // the name may hold blanks
    if (!p) return false;
    unsigned long long v[20] = {};
    // Fields from 3 (state) on; utime is field 14, starttime field 22.
    char state;
    // p + 2 skips the parenthesis and the blank to reach field 3. v[0] is then field 4, so field
    // 14 is v[10] and field 22 is v[18]; one character and 19 numbers make the 20 conversions
    // required.
    if (sscanf(p + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
               &state, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
               &v[13], &v[14], &v[15], &v[16], &v[17], &v[18]) < 20)
        return false;
    *ticks = v[10] + v[11];
    *start = v[18];
    return true;
}

double uptime_s() {
    FILE* f = fopen("/proc/uptime", "r");
    if (!f) return 0;
    double up = 0;
    if (fscanf(f, "%lf", &up) != 1) up = 0;
    fclose(f);
    return up;
}

// Usage is in thousandths of a core, so 437 prints as 44 percent. The perf_hot_threads call also
// restarts its measuring span.
void power_line(double cpu_pct) {
    perf_hot_thread hot[4];
    perf_hot_threads(hot);
    fprintf(stderr,
            "[POWER] cpu_pct=%.1f thermal=%s hot_tid_pct=%llu/%.0f,%llu/%.0f,%llu/%.0f,%llu/%.0f\n", cpu_pct,
            "unknown", (unsigned long long)hot[0].tid, hot[0].usage * 100.0 / 1000, (unsigned long long)hot[1].tid,
            hot[1].usage * 100.0 / 1000, (unsigned long long)hot[2].tid, hot[2].usage * 100.0 / 1000,
            (unsigned long long)hot[3].tid, hot[3].usage * 100.0 / 1000);
}

void perf_line(double now) {
    double avg = 0, p95 = 0, max = 0;
    const double fps = telvoro_ios_perf_sample(&avg, &p95, &max);
    uint32_t hd_hits = 0, prompt_hits = 0;
    telvoro_ios_tex_override_stats(nullptr, nullptr, nullptr, &hd_hits, &prompt_hits);
    const long long rss = proc_kb("/proc/self/status", "VmRSS");
    const double ram = rss < 0 ? 0 : (double)rss / (1 << 20), avail = available_bytes() / (1 << 20);
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // User and system time of the whole process, summed over its threads, so the percentage
        // can pass 100: 7.5 CPU seconds in a 5 s span give 150.
        const double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
                           ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) * 1e-6;
        const double span = now - s_prev_time;
        const double cpu_pct = span > 0 ? (cpu - s_prev_cpu) * 100.0 / span : 0;
        s_prev_cpu = cpu;
        s_prev_time = now;
        // The baselines are stored above even when nothing is printed. The first sample measures
        // from time 0, so it stays silent once the clock reads more than 8.
        if (span > 0 && span <= 8) power_line(cpu_pct);
    }
    fprintf(stderr,
            "[PERF] gpu='%s' fps=%.1f avg=%.2fms p95=%.2fms max=%.2fms ram=%.1fMB avail=%.1fMB hd_hits=%u "
            "prompt_hits=%u\n",
            telvoro_ios_gpu_name(), fps, avg, p95, max, ram, avail, hd_hits, prompt_hits);
}

void tick_task(void* r) { perf_readout_tick(static_cast<perf_readout*>(r)); }

}  // namespace

const perf_sources g_perf_sources_host = {
    nullptr,
    [](void*) { return mtl_media_time(); },
    [](void*) { return telvoro_ios_present_frame_count(); },
};

void perf_hot_threads(perf_hot_thread out[4]) {
    memset(out, 0, 4 * sizeof *out);
    const double now = monotonic_s(), span = now - s_seen_at, up = uptime_s();
    const double hz = (double)sysconf(_SC_CLK_TCK);
    thread_seen next[k_threads];
    int count = 0;
    DIR* d = opendir("/proc/self/task");
    for (const dirent* e; d && (e = readdir(d));) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        uint64_t ticks, start;
        if (!thread_ticks(e->d_name, &ticks, &start)) continue;
        const uint64_t tid = strtoull(e->d_name, nullptr, 10);
        // A thread beyond the table's 512 entries still competes for a slot, but the next call
        // measures it from its start.
        if (count < k_threads) next[count++] = {tid, ticks};
        // Since the last sample, or for a thread not seen then, since it began.
        double busy = (double)ticks / hz, wall = up - (double)start / hz;
        for (int i = 0; i < s_seen_count; i++)
            if (s_seen[i].tid == tid && s_seen_at > 0) {
                busy = (double)(ticks - s_seen[i].ticks) / hz;
                wall = span;
                break;
            }
        const int usage = wall > 0 ? (int)(busy * 1000.0 / wall) : 0;
        // The slots start at zero, so an idle thread never enters; a tie with the last slot leaves
        // the earlier thread in place.
        if (usage <= out[3].usage) continue;
        // Before the first slot whose usage is lower.
        int at = 0;
        while (at < 4 && out[at].usage >= usage) at++;
        // Inserting 500 into 900, 600, 400, 100 finds slot 2, shifts 400 down and drops 100.
        for (int k = 3; k > at; k--) out[k] = out[k - 1];
        out[at] = {tid, usage};
    }
    if (d) closedir(d);
    memcpy(s_seen, next, (size_t)count * sizeof *next);
    s_seen_count = count;
    s_seen_at = now;
}

bool perf_readout_start(perf_readout* r, const perf_sources* src, TelvoroTouchOverlay* overlay,
                        const bool* guest_started, bool advanced) {
    // Reads r->timer, so the struct must be zeroed or hold an earlier timer before the first
    // start.
    perf_readout_stop(r);
    r->src = src ? src : &g_perf_sources_host;
    r->overlay = overlay;
    r->guest_started = guest_started;
    r->advanced = advanced;
    if ((!overlay || overlay->fpsHidden()) && !advanced) return false;
    r->last_present_frames = r->src->present_frames(r->src->user);
    r->last_fps_timestamp = r->src->now(r->src->user);
    r->perf_log_ticks = 0;
    // 500000000 ns is half a second. The timer keeps the pointer r, so the readout must stay alive
    // until perf_readout_stop.
    r->timer = host_timer_start(500000000ull, tick_task, r);
    return r->timer != 0;
}

void perf_readout_stop(perf_readout* r) {
    if (r->timer) host_timer_cancel(r->timer);
    r->timer = 0;
}

void perf_readout_tick(perf_readout* r) {
    if (!r->guest_started || !*r->guest_started) return;
    const double now = r->src->now(r->src->user), dt = now - r->last_fps_timestamp;
    const uint32_t frames = r->src->present_frames(r->src->user);
    // After a shorter interval the baselines stay, and its frames count towards the next tick
    // instead.
    if (dt >= 0.1) {
        // Unsigned subtraction survives a counter wrap: from 4294967290 to 10 is 16 frames, which
        // over 0.5 s is 32 fps.
        const double fps = (double)(uint32_t)(frames - r->last_present_frames) / dt;
        if (r->overlay && !r->overlay->fpsHidden()) r->overlay->updateFPS(fps);
        r->last_present_frames = frames;
        r->last_fps_timestamp = now;
    }
    r->perf_log_ticks++;
    // Ticks before the game starts are not counted, so the first line comes with the tenth tick
    // after it.
    if (r->advanced && r->perf_log_ticks % 10 == 0) perf_line(now);
}
