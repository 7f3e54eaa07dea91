#!/usr/bin/env bash
# Set-up, build and run on a fresh Debian machine.
#
#   tools/dev.sh run [args]   build the runner and the demo only, and run the
#                             runner; without arguments it runs the bundled
#                             demo (kestrune --game <demo>)
#   tools/dev.sh test         build and run the whole test suite
#   tools/dev.sh soak [N]     the whole suite N times (3) beside a CPU load of
#                             three times the core count (stress-ng); names
#                             each failing test with how many runs it failed
#   tools/dev.sh bench        build and run the benchmarks
#   tools/dev.sh build        build only
#   tools/dev.sh fuzz NAME [SECONDS [libFuzzer options]]
#                             build the fuzz target tests/fuzz/NAME_fuzz.cpp
#                             with clang (build/fuzz) and fuzz it for SECONDS
#                             (600) from its corpus; new inputs go to
#                             build/fuzz/work/NAME/corpus, findings to
#                             build/fuzz/work/NAME/artifacts
#
# KESTRUNE_SANITIZE=asan|tsan selects a sanitizer build (own build folder).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=${KESTRUNE_SANITIZE:-none}
build=${KESTRUNE_BUILD_DIR:-$root/build/$sanitize}
jobs=${KESTRUNE_JOBS:-$(nproc)}

packages=(cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          binutils-powerpc64-linux-gnu gcc-powerpc64-linux-gnu qemu-user
          clang libclang-rt-14-dev libstb-dev netpbm libavcodec-dev libavutil-dev libsdl2-dev sox
          libavformat-dev libswscale-dev libswresample-dev ffmpeg python3 python3-numpy jq
          fonts-dejavu-core python3-fonttools libmpfr-dev nlohmann-json3-dev
          glslang-dev glslang-tools libspirv-cross-c-shared-dev spirv-tools libmicrohttpd-dev
          libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
          libgl-dev stress-ng xvfb xauth x11-apps libxtst-dev)

install_deps() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "[dev] installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Configures and builds the targets given, or everything.
configure_and_build() {
    install_deps
    cmake -S "$root" -B "$build" -G Ninja -DKESTRUNE_WERROR=ON -DKESTRUNE_SANITIZE="$sanitize" >/dev/null
    local targets=()
    for t in "$@"; do targets+=(--target "$t"); done
    cmake --build "$build" -j "$jobs" "${targets[@]}"
}

cmd=${1:-run}
[ $# -gt 0 ] && shift
case "$cmd" in
    build) configure_and_build ;;
    test)
        configure_and_build
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        # A deeper history keeps the far side of a suppressed race (the frame
        # clock's write of guest memory a guest thread then reads) when a
        # loaded machine spreads the two far apart.
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:history_size=4:suppressions=$root/tools/tsan.supp}
        # lavapipe's rasteriser threads race inside the driver under TSan;
        # with none it rasterises on the submitting thread.
        [ "$sanitize" = tsan ] && export LP_NUM_THREADS=${LP_NUM_THREADS:-0}
        ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
        ;;
    soak)
        runs=${1:-3}
        [[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: tools/dev.sh soak [N]" >&2; exit 2; }
        configure_and_build
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$root/tools/tsan.supp}
        [ "$sanitize" = tsan ] && export LP_NUM_THREADS=${LP_NUM_THREADS:-0}
        load=$((3 * $(nproc)))
        stress-ng --cpu "$load" --quiet &
        stress=$!
        trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
        failed=$(mktemp)
        for ((i = 1; i <= runs; i++)); do
            start=$SECONDS
            list=$build/Testing/Temporary/LastTestsFailed.log
            rm -f "$list"
            ctest --test-dir "$build" -j "$jobs" --timeout 300 -Q || true
            n=0
            log=""
            if [ -s "$list" ]; then
                cut -d: -f2- "$list" >>"$failed"
                n=$(wc -l <"$list")
                # The next run overwrites ctest's log: keep this one's output.
                log=$build/Testing/soak-run-$i.log
                cp "$build/Testing/Temporary/LastTest.log" "$log"
                log=" (output: $log)"
            fi
            echo "[soak] run $i of $runs beside $load CPU hogs: $n failed, $((SECONDS - start)) s$log"
        done
        if [ -s "$failed" ]; then
            sort "$failed" | uniq -c | sort -rn | while read -r count name; do
                echo "[soak] $name failed $count of $runs runs"
            done
            rm -f "$failed"
            exit 1
        fi
        rm -f "$failed"
        echo "[soak] no test failed in $runs runs"
        ;;
    bench)
        configure_and_build
        for b in "$build"/bench/*_bench; do [ -x "$b" ] && "$b" "$@"; done
        ;;
    fuzz)
        [ $# -ge 1 ] || { echo "usage: tools/dev.sh fuzz NAME [SECONDS [libFuzzer options]]" >&2; exit 2; }
        name=$1
        seconds=${2:-600}
        shift $(( $# >= 2 ? 2 : 1 ))
        install_deps
        fbuild=${KESTRUNE_BUILD_DIR:-$root/build/fuzz}
        cmake -S "$root" -B "$fbuild" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
              -DKESTRUNE_WERROR=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
        cmake --build "$fbuild" -j "$jobs" --target "${name}_fuzz"
        work=$fbuild/work/$name
        mkdir -p "$work/corpus" "$work/artifacts"
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        # Stderr closed: the targets' own messages would slow every run;
        # libFuzzer and the sanitizers report on a copy of it.
        corpora=("$work/corpus" "$root/tests/fuzz/corpus/$name")
        [ -d "$root/tests/fuzz/pending/$name" ] && corpora+=("$root/tests/fuzz/pending/$name")
        exec "$fbuild/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
             -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "${corpora[@]}"
        ;;
    run)
        # What it runs and nothing else: no test or benchmark is built.
        configure_and_build kestrune kestrune_demo_guest
        if [ $# -eq 0 ]; then
            # Port 0 replays the demo's recording, read by its pad road.
            export PAD_REPLAY="${PAD_REPLAY-$root/demo/pad_replay.txt}"
            set -- --game "$build/demo/PS3_GAME/USRDIR/EBOOT.elf"
        fi
        # Saves go to the build folder unless the caller names a save root.
        export PS3_SAVEDATA_ROOT=${PS3_SAVEDATA_ROOT-$build/savedata}
        exec "$build/kestrune" --console "$@"
        ;;
    *) echo "usage: tools/dev.sh run|test|soak|bench|build|fuzz" >&2; exit 2 ;;
esac
