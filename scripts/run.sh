#!/usr/bin/env bash
# Installs what is missing and builds. Without arguments it shows what the backend does: it
# makes a demo theme library, a video and a 60 s project in demo/ (the first time only),
# renders the project from the command line, draws a picture of the render and says where
# everything is. With arguments it starts the backend with them instead (for example
# "scripts/run.sh --help", or "scripts/run.sh -l /tmp/quilvarn.log" to serve standard input).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ $# -gt 0 ]; then
    cmake --build build -j"$(nproc)" --target QuilvarnCLI
    status=0
    build/QuilvarnCLI "$@" || status=$?
    # The help text ends the program with status 255 by design.
    if [ "$1" = "--help" ] && [ $status -eq 255 ]; then status=0; fi
    exit $status
fi

cmake --build build -j"$(nproc)" --target QuilvarnCLI quilvarn-demo quilvarn-theme

demo="$PWD/demo"
echo
build/quilvarn-demo generate "$demo"

echo
echo "Rendering $demo/demo-project.json through QuilvarnCLI --project ... -o ..."
rm -f "$demo/render.log"
started=$(date +%s.%N)
build/QuilvarnCLI -s "$demo/AE-Settings.json" -l "$demo/render.log" \
    --project "$demo/demo-project.json" -o "$demo/demo.wav" -f
ended=$(date +%s.%N)
seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')

echo
build/quilvarn-demo picture "$demo/demo.wav" "$demo/demo-project.json" "$demo/demo.png" --render-time "$seconds"
echo "Log:      $demo/render.log"

cat <<EOF

Listen to demo/demo.wav, look at demo/demo.png. The themes are in demo/library/.

Audition the same themes live: start a JACK server (for example "jackd -d alsa -r 48000 &"),
then start the backend with the demo's settings file and type commands, one per line:
  build/QuilvarnCLI -s demo/AE-Settings.json
  {"command":"audition","theme":"Nightfall","action":"play"}
  {"command":"inflection","inflection":{"A":1,"B":1}}
  {"command":"inflection","inflection":{"C":2}}
  {"command":"audition","action":"stop"}
  {"command":"quit"}
Without a JACK server the same commands work and play into no device.

Drive it from a program, as a front end does:
  python3 examples/quilvarn_client.py            (over standard input)
  python3 examples/quilvarn_client.py --tcp 12987 (over TCP)
EOF
