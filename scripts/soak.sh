#!/usr/bin/env bash
# Soak: runs the backend for SECONDS (default 3600) against a private JACK server on the dummy
# driver, with two clients sending random valid requests and one sending garbage, and prints a
# summary: requests and replies per client, renders and their validity, xruns, resident memory.
# Exits with status 1 when a goal was missed (a crash, an unanswered request, a render reported
# complete but invalid, memory growth after the warm-up), 2 when it could not start.
#
#   scripts/soak.sh [SECONDS]
#
# Uses build/QuilvarnCLI and build/quilvarn-demo (QUILVARN_BUILD_DIR chooses another build
# folder). Everything it writes goes into a scratch folder, removed at the end unless the soak
# failed or SOAK_KEEP=1 is set. SOAK_SEED repeats a run's random choices. SOAK_REALTIME=1
# runs the JACK server with real-time scheduling.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3600}"
build="${QUILVARN_BUILD_DIR:-build}"

for program in "$build/QuilvarnCLI" "$build/quilvarn-demo"; do
    if [ ! -x "$program" ]; then
        echo "soak: $program is missing; build it first (cmake --build $build --target QuilvarnCLI quilvarn-demo)" >&2
        exit 2
    fi
done
for program in jackd jack_lsp python3; do
    if ! command -v "$program" >/dev/null; then
        echo "soak: $program is missing (scripts/install-deps.sh installs it)" >&2
        exit 2
    fi
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quilvarn-soak.XXXXXX")"
driver=""

# On every way out: end the driver, then anything it started that still runs (it writes the
# process ids of jackd and the backend into the scratch folder), then remove the folder.
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
        kill -TERM "$driver" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$driver" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$driver" 2>/dev/null || true
    fi
    if [ -f "$scratch/pids" ]; then
        while read -r pid; do
            if kill -0 "$pid" 2>/dev/null; then
                kill -TERM "$pid" 2>/dev/null || true
                sleep 1
                kill -KILL "$pid" 2>/dev/null || true
            fi
        done < "$scratch/pids"
    fi
    if [ "$status" -eq 0 ] && [ "${SOAK_KEEP:-0}" != 1 ]; then
        rm -rf "$scratch"
    else
        echo "soak: its files stay in $scratch" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

seed_args=()
if [ -n "${SOAK_SEED:-}" ]; then seed_args=(--seed "$SOAK_SEED"); fi

python3 scripts/soak.py "$seconds" --cli "$build/QuilvarnCLI" --demo "$build/quilvarn-demo" \
    --scratch "$scratch" "${seed_args[@]}" &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit "$status"
