#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the tests' own requests, projects,
theme configurations and settings (the raw JSON strings of tests/), plus tiny media files made
with ffmpeg. Run from anywhere; rewrites the seeds it makes, keeps other corpus files."""
import glob, hashlib, json, os, re, shutil, struct, subprocess, sys, tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.path.join(root, "fuzz", "corpus")

def add(target, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

strings = []
for path in sorted(glob.glob(os.path.join(root, "tests", "**", "*.cpp"), recursive=True)):
    text = open(path, encoding="utf-8").read()
    strings += re.findall(r'R"\((.*?)\)"', text, re.S)

def leaves(value):
    if isinstance(value, str):
        v = value.lstrip()
        return v.startswith("/") or v.startswith("~") or ".." in v or "\\" in v
    if isinstance(value, list):
        return any(leaves(v) for v in value)
    if isinstance(value, dict):
        return any(leaves(k) or leaves(v) for k, v in value.items())
    return False

parsed = []
for s in strings:
    try:
        value = json.loads(s)
    except ValueError:
        continue
    if not leaves(value):
        parsed.append((s, value))

commands = {}
for s, value in parsed:
    if isinstance(value, dict) and isinstance(value.get("command"), str):
        commands.setdefault(value["command"], []).append(s)
        add("fuzz_envelope", s)
        if value["command"] in ("audition", "test", "inflection", "timeline", "settings"):
            add("fuzz_cmd_" + value["command"], s)
    if isinstance(value, dict) and ("themes" in value or "automs" in value):
        add("fuzz_project", s)
        add("fuzz_envelope", s)
    if isinstance(value, dict) and "version" in value:
        add("fuzz_theme_config", s)
    if isinstance(value, dict) and ({"deviceSetup", "libraryPath", "midiMappings", "audioExtension"} & set(value)):
        add("fuzz_settings_file", s)
    if isinstance(value, list) and value and all(isinstance(v, dict) and "ts" in v for v in value):
        add("fuzz_keyframes", s)
    if isinstance(value, dict):
        for v in value.get("automs", {}).values() if isinstance(value.get("automs"), dict) else []:
            add("fuzz_keyframes", json.dumps(v))
        if "EffectsV2" in value or "Effects" in value:
            add("fuzz_effects", b"\x03" + s.encode())
        for key in ("dattacktime", "lattacktime", "ratio", "threshold", "pregain"):
            if key in value:
                add("fuzz_effects", bytes([0]) + s.encode())
                add("fuzz_effects", bytes([1]) + s.encode())
                add("fuzz_effects", bytes([2]) + s.encode())
                break

# The envelope's own cases: no JSON, no object, no command, an unknown command.
for s in ["", " ", "hello", "[1, 2]", "{}", '{"command": "nothing"}', '{"command": 5}', '"text"', "\xff\xfe"]:
    add("fuzz_envelope", s)

# Lines for standard input: a few requests after one another, with blank and broken lines.
lines = [commands.get(name, ["{}"])[0] for name in ("settings", "audition", "inflection", "timeline", "test")]
add("fuzz_stdin_lines", "\n".join(lines) + "\n")
add("fuzz_stdin_lines", "\n\n" + lines[1] + "\r\n" + "not json\n" + lines[2])
add("fuzz_stdin_lines", lines[3] + "\n" + lines[3])

# Effect settings written by the tests' helpers rather than as raw strings.
for choice, text in [(0, '{"threshold": -20, "headroom": 6, "dattacktime": 0.01, "releasetime": 0.2, "mastergain": 3}'),
                     (1, '{"pregain": 6, "lattacktime": 0.002, "decaytime": 0.01}'),
                     (2, '{"ratio": 4, "threshold": -18, "attack": 10, "release": 100, "makeup": 2}'),
                     (3, '{"EffectsV2": {"Pre": [{"type": "KrovCompressor", "threshold": -10}], '
                         '"Post": [{"type": "KrovLimiter", "pregain": 3}, {"type": "PlumetCompressor", "ratio": 3}]}}'),
                     (3, '{"Effects": {"dattacktime": 0.01, "threshold": -12, "lattacktime": 0.001, "pregain": 2}}')]:
    add("fuzz_effects", bytes([choice]) + text.encode())

# Key frames at edges: huge times, negative ones, non-numbers.
for text in ['[{"ts": 0, "v": 0}, {"ts": 1, "v": 1}]', '[{"ts": 1e300, "v": 1}, {"ts": -1e300, "v": 0}]',
             '[{"ts": -0.5, "v": 2}, 3, null, {"ts": "x", "v": "y"}]', '[{"ts": 0.00001, "v": 1e38}, {"ts": 0.00002, "v": -1e38}]']:
    add("fuzz_keyframes", text)

# TCP: the command seeds as frames, one per input and several in a row, and broken headers.
def frame(payload):
    return struct.pack("<II", 0x4C495551, len(payload)) + payload
some = [s.encode() for name in sorted(commands) for s in commands[name][:2]]
for payload in some:
    add("fuzz_tcp_frames", frame(payload))
add("fuzz_tcp_frames", b"".join(frame(p) for p in some[:4]) + frame(b""))
add("fuzz_tcp_frames", frame(b"{}")[:6])
add("fuzz_tcp_frames", struct.pack("<II", 0x4C495551, 64 * 1024 * 1024 + 1))
add("fuzz_tcp_frames", struct.pack("<II", 0x12345678, 2) + b"{}")

# Media: tiny files of each kind the readers meet, made by ffmpeg.
def ffmpeg(target, extension, *codec):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "seed." + extension)
        command = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.1",
                   "-ac", "1", *codec, out]
        if subprocess.run(command).returncode == 0:
            add(target, open(out, "rb").read())
        else:
            print("ffmpeg could not write a ." + extension + " seed", file=sys.stderr)

if shutil.which("ffmpeg"):
    for extension, codec in [("mp4", ["-c:a", "aac", "-b:a", "16k"]), ("mkv", ["-c:a", "libopus", "-b:a", "8k", "-ar", "8000"]),
                             ("mp3", ["-c:a", "libmp3lame", "-b:a", "8k"]), ("webm", ["-c:a", "libvorbis", "-q:a", "0"]),
                             ("aac", ["-c:a", "aac", "-b:a", "16k"]), ("mov", ["-c:a", "pcm_s16le"]),
                             ("avi", ["-c:a", "pcm_u8"]), ("flac", []), ("wav", ["-c:a", "pcm_s16le"])]:
        ffmpeg("fuzz_ffmpeg_reader", extension, *codec)
    for quality in ("0", "3"):
        ffmpeg("fuzz_ogg_reader", "ogg", "-c:a", "libvorbis", "-q:a", quality)
    ffmpeg("fuzz_ogg_reader", "ogg", "-c:a", "libopus", "-b:a", "8k", "-ar", "8000")
else:
    print("ffmpeg is missing: no media seeds", file=sys.stderr)

for target in sorted(os.listdir(corpus)):
    print(target, len(os.listdir(os.path.join(corpus, target))))
