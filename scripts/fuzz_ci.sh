#!/usr/bin/env bash
# Short robustness run for CI: builds the fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each one on the committed seeds for FUZZ_SECONDS seconds
# (default 60), then builds and runs the ThreadSanitizer race test. Installs clang and its
# runtime libraries when they are missing. Any crash, sanitizer report, leak or 1-second input
# fails the script; the input that failed is left in build/fuzz-ci/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_BUILD_JOBS:-2}"

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
apt_install() {
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "$@"
}

# True when clang can link a libFuzzer binary (the runtime comes in a separate package).
fuzzer_links() {
    local dir
    dir="$(mktemp -d)"
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$dir/t.cpp"
    clang++ -fsanitize=fuzzer,address -o "$dir/t" "$dir/t.cpp" >/dev/null 2>&1
    local rc=$?
    rm -rf "$dir"
    return $rc
}

need_pkgs=()
command -v cmake >/dev/null 2>&1 || need_pkgs+=(cmake)
command -v pkg-config >/dev/null 2>&1 || need_pkgs+=(pkg-config)
pkg-config --exists libpcre2-8 2>/dev/null || need_pkgs+=(libpcre2-dev)
command -v clang++ >/dev/null 2>&1 || need_pkgs+=(clang)
[ ${#need_pkgs[@]} -gt 0 ] && apt_install "${need_pkgs[@]}"
if ! fuzzer_links; then
    major="$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)"
    apt_install "libclang-rt-${major}-dev"
fi

build_fuzz="build/fuzz-ci"
build_tsan="build/tsan-ci"
cmake -S fuzz -B "$build_fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_fuzz" -j"$jobs" >/dev/null
cmake -S fuzz -B "$build_tsan" -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_TSAN=ON >/dev/null
cmake --build "$build_tsan" -j"$jobs" >/dev/null

artifacts="$build_fuzz/artifacts"
rm -rf "$artifacts" && mkdir -p "$artifacts"
# run_target NAME [SEED_DIR [FLAGS...]]
run_target() {
    local name="$1"
    local seeds="${2:-}"
    shift $(($# < 2 ? $# : 2))
    local corpus="$build_fuzz/corpus/$name"
    mkdir -p "$corpus"
    local dirs=("$corpus")
    if [ -n "$seeds" ]; then dirs+=("$seeds"); fi
    echo "fuzz: $name for ${seconds}s"
    # libFuzzer writes new inputs into the first directory: the scratch corpus, never the seeds.
    if ! "$build_fuzz/$name" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$@" "${dirs[@]}" \
        >"$build_fuzz/$name.log" 2>&1; then
        tail -n 60 "$build_fuzz/$name.log"
        echo "fuzz: $name FAILED (log: $build_fuzz/$name.log)" >&2
        return 1
    fi
    grep -E 'stat::number_of_executed_units' "$build_fuzz/$name.log" || true
}

status=0
run_target fuzz_open fuzz/seeds/open -max_len=4096 || status=1
run_target fuzz_recover fuzz/seeds/recover -max_len=4096 || status=1
for target in fuzz_filter fuzz_filter_brute; do
    if [ -x "$build_fuzz/$target" ]; then
        run_target "$target" || status=1
    fi
done
# The threads target scans each tree up to five times (one thread, several, many trees, groups,
# bare), each search bounded by the pattern engine's match budget: a costly but bounded pattern
# takes one to two seconds there, so its inputs get three before they count as a hang.
if [ -x "$build_fuzz/fuzz_filter_threads" ]; then
    run_target fuzz_filter_threads "" -timeout=3 || status=1
fi

if [ -x "$build_tsan/race_test" ]; then
    echo "race: race_test under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1" "$build_tsan/race_test" 20 || status=1
fi
exit $status
