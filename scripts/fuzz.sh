#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz, clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh                      CI: every target over its corpus, then new inputs for
#                                        a few seconds each; fails on any crash, leak, sanitizer
#                                        report or time-out. The committed corpus is not changed.
#   scripts/fuzz.sh --long SECONDS [TARGET...]
#                                        by hand: each target (or those named) for SECONDS; new
#                                        corpus entries are kept in fuzz/corpus-new/TARGET
#                                        (git-ignored), crash inputs in build-fuzz/artifacts.
#
# FUZZ_SECONDS sets the CI budget per target (default 5). Targets run one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=ci
seconds=${FUZZ_SECONDS:-5}
targets=()

if [ "${1:-}" = "--long" ]; then
    mode=long
    seconds=${2:?"--long needs a number of seconds"}
    shift 2
    targets=("$@")
elif [ $# -gt 0 ]; then
    echo "usage: $0 [--long SECONDS [TARGET...]]" >&2
    exit 2
fi

scripts/install-deps.sh

cmake -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVARN_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target quilvarn_fuzzers

if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

dictionary_of() {
    case "$1" in
        fuzz_theme_config|fuzz_effects) echo fuzz/dict/theme.dict ;;
        fuzz_settings_file)             echo fuzz/dict/settings.dict ;;
        fuzz_tcp_frames)                echo fuzz/dict/frames.dict ;;
        fuzz_ffmpeg_reader|fuzz_ogg_reader) echo fuzz/dict/media.dict ;;
        *)                              echo fuzz/dict/protocol.dict ;;
    esac
}

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

mkdir -p build-fuzz/artifacts build-fuzz/logs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
    # Absolute paths: the targets work in a scratch folder of their own.
    corpus=$PWD/fuzz/corpus/$target
    mkdir -p "$corpus"

    if [ "$mode" = long ]; then
        new=$PWD/fuzz/corpus-new/$target
    else
        new=$scratch/$target
    fi
    mkdir -p "$new"

    log=build-fuzz/logs/$target.log
    echo "== $target ($seconds s)"
    # New inputs go to the first folder; the committed corpus is read as well and left as it is.
    if build-fuzz/fuzz/"$target" "$new" "$corpus" \
           -dict="$PWD/$(dictionary_of "$target")" \
           -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
           -print_final_stats=1 -artifact_prefix="$PWD/build-fuzz/artifacts/$target-" >"$log" 2>&1; then
        grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" "$log" | tr '\n' ' '
        echo
    else
        echo "FAILED: $target (log: $log)"
        grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$log" | head -20 || true
        failed+=("$target")
    fi
done

echo "${#targets[@]} fuzz targets run, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
