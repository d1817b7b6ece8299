#!/usr/bin/env python3
"""A reference client for the Quilvarn backend, for front-end developers.

It starts QuilvarnCLI, auditions a demo theme, moves the inflections, builds a project of two
placements laid against the demo video, renders it while printing the progress the backend
reports, and quits: over standard input (one JSON message per line each way), or with --tcp PORT
over TCP (frames: the magic number 0x4C495551 and the payload's length, both 32-bit little-endian,
then the JSON payload as UTF-8).

Needs the demo content that scripts/run.sh makes (demo/), or any folder written by
"build/quilvarn-demo generate FOLDER" (--demo FOLDER). Python 3 standard library only.
"""

import argparse
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

MAGIC = 0x4C495551
REPLY_TIMEOUT = 30.0          # seconds to wait for a reply (loading a theme takes a moment)
RENDER_TIMEOUT = 300.0        # seconds to wait for a render to end


class StdinTransport:
    """Messages as lines on the backend's standard input and output."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.incoming = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.strip():
                self.incoming.put(json.loads(line))
        self.incoming.put(None)   # the backend closed its output

    def send(self, message):
        self.process.stdin.write(json.dumps(message).encode("utf-8") + b"\n")
        self.process.stdin.flush()


class TcpTransport:
    """Messages in length-prefixed frames over a TCP connection to the backend."""

    def __init__(self, command, port):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        # The backend quits when no client connects within about half a second: keep trying.
        deadline = time.monotonic() + 10.0
        while True:
            try:
                self.socket = socket.create_connection(("127.0.0.1", port), timeout=1.0)
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("cannot connect to the backend on port %d" % port)
                time.sleep(0.02)
        self.socket.settimeout(None)
        self.incoming = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read(self):
        while True:
            header = self._read_exactly(8)
            if header is None:
                break
            magic, length = struct.unpack("<II", header)
            if magic != MAGIC:
                break
            payload = self._read_exactly(length) if length > 0 else b""
            if payload is None:
                break
            if payload:
                self.incoming.put(json.loads(payload.decode("utf-8")))
        self.incoming.put(None)   # the connection ended

    def send(self, message):
        payload = json.dumps(message).encode("utf-8")
        self.socket.sendall(struct.pack("<II", MAGIC, len(payload)) + payload)


class Backend:
    """One running backend: requests get exactly one reply each; callbacks may come in between."""

    def __init__(self, transport):
        self.transport = transport

    def next_message(self, timeout):
        message = self.transport.incoming.get(timeout=timeout)
        if message is None:
            raise RuntimeError("the backend closed the connection")
        return message

    def request(self, message):
        """Sends a request and returns its reply; prints the callbacks that arrive before it."""
        self.transport.send(message)
        while True:
            reply = self.next_message(REPLY_TIMEOUT)
            if isinstance(reply, dict) and "callback" in reply:
                print_callback(reply)
                continue
            if isinstance(reply, dict) and "error" in reply:
                raise RuntimeError("%s: %s" % (message.get("command"), reply["error"]))
            return reply

    def wait_for_render(self):
        """Prints the render's progress until its end; returns whether it succeeded."""
        while True:
            message = self.next_message(RENDER_TIMEOUT)
            if message.get("callback") != "rendering":
                print_callback(message)
            elif message["type"] == "progress":
                print("  render progress: %3.0f%%" % message["value"])
            else:
                return message["value"]


def print_callback(message):
    print("  callback:", json.dumps(message))


def wav_summary(path):
    with wave.open(path, "rb") as w:
        return "%.1f s, %d Hz, %d channels" % (w.getnframes() / w.getframerate(), w.getframerate(), w.getnchannels())


def run(backend, demo, output):
    settings = backend.request({"command": "settings"})
    print("settings: theme library", settings["libraryPath"])

    reply = backend.request({"command": "test", "theme": "Nightfall"})
    print("test Nightfall: available" if reply["available"] else "test Nightfall: not available")

    reply = backend.request({"command": "audition", "theme": "Nightfall", "action": "play"})
    print("audition Nightfall: loaded %s, playing %s" % (reply["loaded"], reply["playing"]))
    for values in ({"A": 1.0, "B": 1.0}, {"C": 2.0}, {"M": 1.5}):
        backend.request({"command": "inflection", "inflection": values})
        print("inflection", json.dumps(values))
        time.sleep(0.5)
    backend.request({"command": "audition", "action": "stop"})
    print("audition stopped")

    # A project of two placements, built request by request, laid against the demo video.
    backend.request({"command": "timeline", "clear": True})
    placements = [
        {"themeUuid": "client-1", "id": "Daybreak", "startTime": 0.0, "endTime": 14.0, "ending": True},
        {"themeUuid": "client-2", "id": "Nightfall", "startTime": 14.0, "endTime": 31.5, "ending": True},
    ]
    for placement in placements:
        reply = backend.request({"command": "timeline", "theme": placement})
        print("placed %s from %.1f s to %.1f s" % (placement["id"], placement["startTime"], placement["endTime"]))
    reply = backend.request({"command": "timeline", "automs": {
        "A": [{"ts": 0, "v": 0}, {"ts": 4, "v": 2}, {"ts": 14, "v": 0}, {"ts": 20, "v": 2}],
        "C": [{"ts": 0, "v": 0}, {"ts": 8, "v": 1}],
        "V": [{"ts": 0, "v": 2}, {"ts": 2, "v": 0.5}]}})
    reply = backend.request({"command": "timeline", "setVideoFile": os.path.join(demo, "demo-video.mp4")})
    print("video loaded: %s, timeline length %.1f s" % (reply["videoLoaded"], reply["length"]))

    reply = backend.request({"command": "timeline", "action": "render", "outputFile": output, "muteVideo": False})
    print("render started: errorCode", reply["errorCode"])
    succeeded = backend.wait_for_render()
    print("render finished: %s" % ("ok" if succeeded else "failed"))
    if succeeded:
        print("wrote %s (%s)" % (output, wav_summary(output)))
    return succeeded


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(root, "build", "QuilvarnCLI"), help="the backend executable")
    parser.add_argument("--demo", default=os.path.join(root, "demo"), help="the demo folder (settings, themes, video)")
    parser.add_argument("--out", help="the file to render (default: client-render.wav in the demo folder)")
    parser.add_argument("--tcp", type=int, metavar="PORT", help="talk over TCP on this port instead of stdin")
    args = parser.parse_args()

    demo = os.path.abspath(args.demo)
    output = os.path.abspath(args.out or os.path.join(demo, "client-render.wav"))
    settings = os.path.join(demo, "AE-Settings.json")
    if not os.path.isfile(settings):
        sys.exit("no demo content in %s: run scripts/run.sh first" % demo)

    command = [args.cli, "-s", settings, "-l", os.path.join(demo, "client.log")]
    if args.tcp:
        command += ["-p", str(args.tcp)]
        transport = TcpTransport(command, args.tcp)
    else:
        transport = StdinTransport(command)
    print("started %s over %s" % (os.path.basename(args.cli), "TCP port %d" % args.tcp if args.tcp else "stdin"))

    try:
        backend = Backend(transport)
        succeeded = run(backend, demo, output)
        reply = backend.request({"command": "quit"})
        print("quit after %d ms" % reply["elapsed"])
    finally:
        try:
            status = transport.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            transport.process.kill()
            status = transport.process.wait()
    print("backend ended with status", status)
    sys.exit(0 if succeeded and status == 0 else 1)


if __name__ == "__main__":
    main()
