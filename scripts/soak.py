#!/usr/bin/env python3
"""Soak driver: runs the backend for a while against a private JACK server and random clients.

It starts a private JACK server on the dummy driver and QuilvarnCLI serving TCP (with a
scratch settings file and a generated theme library), then runs three clients for the given
time: two send random but valid requests (auditions, inflections, timeline edits, seeks, cues,
play and stop, renders and their cancel), the third sends garbage (random bytes, bad JSON, wrong
types, now and then a wrong magic number, after which it reconnects). It records the JACK
server's xruns, the backend's resident memory, every render's result and every request's reply,
prints a summary and exits with status 1 when a goal was missed (see README.md, "Soak").

Called by scripts/soak.sh; Python 3 standard library only.
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

MAGIC = 0x4C495551
THEMES = ["Nightfall", "Daybreak", "Harbour", "Drift"]
REPLY_TIMEOUT = 60.0          # seconds a request may wait for its reply (theme loads on a busy machine)
RENDER_TIMEOUT = 300.0        # seconds a render may take to report its end
SAMPLE_INTERVAL = 2.0         # seconds between two memory and load samples
RSS_GROWTH_LIMIT = 5.0        # per cent, after the warm-up
RSS_WINDOW = 60.0             # seconds of samples whose median stands for "the RSS then"
# Frames from two connections may reach the backend in either order: a cancel sent by the other
# client shortly before a render request may still be carried out after it.
CANCEL_MARGIN = 2.0


def log(text):
    print("[soak %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


# ---------------------------------------------------------------------------------------------
class Run:
    """What every thread of the soak shares: the stop signal, the faults found and the cancels
    sent (a cancel stops every render, whichever client asked for it)."""

    def __init__(self, scratch, seconds):
        self.scratch = scratch
        self.seconds = seconds
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.faults = []
        self.cancels = []          # monotonic times at which a cancel request was sent

    def elapsed(self):
        return time.monotonic() - self.started

    def fault(self, text):
        with self.lock:
            self.faults.append("%7.1f s  %s" % (self.elapsed(), text))
        log("FAULT: " + text)

    def note_cancel(self):
        with self.lock:
            self.cancels.append(time.monotonic())

    def cancelled_between(self, begin, end):
        with self.lock:
            return any(begin <= t <= end for t in self.cancels)


# ---------------------------------------------------------------------------------------------
class Connection:
    """One TCP connection to the backend. A thread reads frames and hands each payload to
    on_payload; closed is set when the backend ends the connection."""

    def __init__(self, port, on_payload):
        self.on_payload = on_payload
        self.closed = threading.Event()
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10.0)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.socket.settimeout(None)
        self.send_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read_exactly(self, count):
        data = bytearray()
        while len(data) < count:
            try:
                chunk = self.socket.recv(count - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return bytes(data)

    def _read(self):
        try:
            while True:
                header = self._read_exactly(8)
                if header is None:
                    break
                magic, length = struct.unpack("<II", header)
                if magic != MAGIC:
                    self.on_payload(None, "a frame from the backend without the magic number")
                    break
                payload = self._read_exactly(length) if length > 0 else b""
                if payload is None:
                    break
                self.on_payload(payload, None)
        finally:
            self.closed.set()

    def send_bytes(self, data):
        with self.send_lock:
            self.socket.sendall(data)

    def send_payload(self, payload):
        self.send_bytes(struct.pack("<II", MAGIC, len(payload)) + payload)

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()


# ---------------------------------------------------------------------------------------------
def read_wav(path):
    """(channels, rate, bits, frames) of a PCM WAV file, or raises ValueError saying what is wrong."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file (%d bytes)" % len(data))
    if struct.unpack("<I", data[4:8])[0] + 8 != len(data):
        raise ValueError("RIFF size %d does not match the file size %d" % (struct.unpack("<I", data[4:8])[0] + 8, len(data)))
    at, fmt, frames = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if len(body) < size:
            raise ValueError("chunk %r runs past the end of the file" % tag)
        if tag == b"fmt ":
            tag_id, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
            if tag_id == 0xFFFE and len(body) >= 40:
                tag_id = struct.unpack("<H", body[24:26])[0]
            if tag_id != 1:
                raise ValueError("format tag %d is not PCM" % tag_id)
            fmt = (channels, rate, bits, align)
        elif tag == b"data":
            if fmt is None:
                raise ValueError("data chunk before the format chunk")
            if size % fmt[3] != 0:
                raise ValueError("data size %d is not a whole number of frames" % size)
            frames = size // fmt[3]
        at += 8 + size + (size & 1)
    if fmt is None or frames is None:
        raise ValueError("no format or no data chunk")
    return fmt[0], fmt[1], fmt[2], frames


class Render:
    def __init__(self, client, path, sent):
        self.client = client
        self.path = path
        self.sent = sent
        self.expected_frames = None
        self.started = None
        self.early_end = None      # the end, when it came before the reply to the request


class Renders:
    """The results of every render of the soak."""

    def __init__(self, run, keep):
        self.run = run
        self.keep = keep
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.frames_ok = 0

    def count(self, result):
        with self.lock:
            self.counts[result] += 1

    def finished(self, render, success):
        """Checks the file of a render that reported its end."""
        now = time.monotonic()
        if success:
            problem = self._check(render.path, render.expected_frames, exact=True)
            if problem is None:
                self.count("ok")
                with self.lock:
                    self.frames_ok += render.expected_frames
            else:
                self.count("invalid")
                self.run.fault("%s: render %s reported complete but is invalid: %s" % (render.client, os.path.basename(render.path), problem))
        elif self.run.cancelled_between(render.sent - CANCEL_MARGIN, now):
            problem = self._check(render.path, render.expected_frames, exact=False) if os.path.exists(render.path) else None
            if problem is None:
                self.count("cancelled")
            else:
                self.count("invalid")
                self.run.fault("%s: cancelled render %s left an invalid file: %s" % (render.client, os.path.basename(render.path), problem))
        else:
            self.count("failed")
            self.run.fault("%s: render %s failed without a cancel" % (render.client, os.path.basename(render.path)))
        if not self.keep and os.path.exists(render.path):
            os.remove(render.path)

    @staticmethod
    def _check(path, expected, exact):
        if not os.path.exists(path):
            return "no file"
        try:
            channels, rate, bits, frames = read_wav(path)
        except (ValueError, struct.error) as e:
            return str(e)
        if (channels, rate, bits) != (2, 48000, 24):
            return "%d channels, %d Hz, %d bits" % (channels, rate, bits)
        if exact and frames != expected:
            return "%d frames, expected %d" % (frames, expected)
        if not exact and frames > expected:
            return "%d frames, more than the project's %d" % (frames, expected)
        return None


# ---------------------------------------------------------------------------------------------
class Client(threading.Thread):
    """A client whose every request must get exactly one reply, in order. Replies are told from
    callbacks by the "callback" key, and matched to the oldest unanswered request."""

    def __init__(self, name, run, port, seed):
        super().__init__(name=name, daemon=True)
        self.run_state = run
        self.port = port
        self.rng = random.Random(seed)
        self.cond = threading.Condition()
        self.pending = collections.deque()     # (request, payload, time sent)
        self.requests = 0
        self.replies = 0
        self.callbacks = collections.Counter()
        self.by_command = collections.Counter()
        self.reply_problems = 0
        self.connection = None
        self.gave_up = False

    def connect(self):
        self.connection = Connection(self.port, self._on_payload)

    def fault(self, text):
        self.run_state.fault("%s: %s" % (self.name, text))

    def _on_payload(self, payload, problem):
        if problem is not None:
            self.fault(problem)
            return
        if not payload:
            return
        try:
            message = json.loads(payload.decode("utf-8", errors="replace"))
        except ValueError:
            self.fault("a payload that is not JSON: %r" % payload[:200])
            message = None
        if isinstance(message, dict) and "callback" in message:
            self.callbacks[str(message.get("callback")) + "/" + str(message.get("type"))] += 1
            self.on_callback(message)
            return
        with self.cond:
            if not self.pending:
                self.fault("a reply without a request: %r" % payload[:200])
                return
            request, sent_payload, sent = self.pending.popleft()
            self.replies += 1
            self.cond.notify_all()
        self.on_reply(request, sent_payload, message, time.monotonic() - sent)

    def send(self, request, payload=None):
        """Sends a request (an object, or raw payload bytes) and counts it as awaiting its reply."""
        if payload is None:
            payload = json.dumps(request).encode("utf-8")
        with self.cond:
            self.pending.append((request, payload, time.monotonic()))
            self.requests += 1
        if isinstance(request, dict):
            self.by_command[str(request.get("command"))] += 1
        try:
            self.connection.send_payload(payload)
        except OSError as e:
            self.fault("could not send: %s" % e)
            self.gave_up = True

    def wait_replies(self, at_most=0, timeout=REPLY_TIMEOUT):
        """Waits until no more than at_most requests await their replies; false (and a fault)
        when the oldest has waited longer than the time-out."""
        with self.cond:
            while len(self.pending) > at_most:
                waited = time.monotonic() - self.pending[0][2]
                if waited > timeout:
                    self.fault("no reply within %.0f s to %r (%d requests unanswered)"
                               % (timeout, self.pending[0][1][:200], len(self.pending)))
                    self.gave_up = True
                    return False
                if self.connection.closed.is_set() and not self.expect_close():
                    self.fault("the backend closed the connection with %d requests unanswered" % len(self.pending))
                    self.gave_up = True
                    return False
                self.cond.wait(0.2)
        return True

    def expect_close(self):
        return False

    def pause(self, longest):
        self.run_state.stop.wait(self.rng.uniform(0.0, longest))

    def on_callback(self, message):
        pass

    def on_reply(self, request, payload, reply, seconds):
        pass


class ValidClient(Client):
    """Sends random valid requests, in the mix a front end sends while someone scores a film."""

    def __init__(self, name, run, port, seed, renders, uuid_prefix, video):
        super().__init__(name, run, port, seed)
        self.renders = renders
        self.uuids = ["%s%d" % (uuid_prefix, i) for i in range(4)]
        self.video = video
        self.render = None            # the render in flight: a client runs one at a time
        self.render_count = 0
        self.render_ended = threading.Event()
        self.slow_replies = 0
        self.max_reply_seconds = 0.0
        actions = [
            (8, self.audition_theme), (4, self.audition_stop), (1, self.audition_unload), (2, self.audition_play),
            (20, self.inflection), (2, self.inflection_burst),
            (8, self.place), (3, self.remove), (5, self.automation), (1, self.auto_active),
            (0.5, self.clear), (0.3, self.video_file),
            (5, self.seek_play), (3, self.cue), (3, self.play), (4, self.stop_playback),
            (1, self.dump), (2, self.test_theme), (0.5, self.settings),
            (3, self.start_render), (1, self.cancel_render),
        ]
        self.weights = [w for w, _ in actions]
        self.actions = [a for _, a in actions]

    # The requests ------------------------------------------------------------------------
    def audition_theme(self):
        self.send({"command": "audition", "theme": self.rng.choice(THEMES), "action": "play"})

    def audition_stop(self):
        self.send({"command": "audition", "action": "stop"})

    def audition_unload(self):
        self.send({"command": "audition", "action": "unload"})

    def audition_play(self):
        self.send({"command": "audition", "action": "play"})

    def inflection_values(self):
        values = {}
        for key in self.rng.sample(["A", "B", "C", "M", "V"], self.rng.randint(1, 3)):
            values[key] = round(self.rng.uniform(0.0, 2.0 if key in "ABC" else 1.5), 3)
        return values

    def inflection(self):
        self.send({"command": "inflection", "inflection": self.inflection_values()})

    def inflection_burst(self):
        # A slider dragged: several requests without waiting for the replies in between.
        for _ in range(self.rng.randint(2, 8)):
            self.send({"command": "inflection", "inflection": self.inflection_values()})

    def place(self):
        start = round(self.rng.uniform(0.0, 10.0), 2)
        theme = {"themeUuid": self.rng.choice(self.uuids), "id": self.rng.choice(THEMES),
                 "startTime": start, "endTime": round(start + self.rng.uniform(1.0, 8.0), 2),
                 "ending": self.rng.random() < 0.5}
        if self.rng.random() < 0.3:
            theme["offset"] = round(self.rng.uniform(0.0, 4.0), 2)
        self.send({"command": "timeline", "theme": theme})

    def remove(self):
        self.send({"command": "timeline", "action": "remove", "theme": {}, "themeUuid": self.rng.choice(self.uuids)})

    def automation(self):
        automs = {}
        for key in self.rng.sample(["A", "B", "C", "M", "V"], self.rng.randint(1, 3)):
            top = 2.0 if key in "ABC" else 1.5
            automs[key] = [{"ts": round(self.rng.uniform(0.0, 20.0), 3), "v": round(self.rng.uniform(0.0, top), 3)}
                           for _ in range(self.rng.randint(1, 6))]
        self.send({"command": "timeline", "automs": automs})

    def auto_active(self):
        self.send({"command": "timeline", "setAutoActive": self.rng.random() < 0.8})

    def clear(self):
        self.send({"command": "timeline", "clear": True})

    def video_file(self):
        self.send({"command": "timeline", "setVideoFile": self.video})

    def seek_play(self):
        self.send({"command": "timeline", "position": round(self.rng.uniform(0.0, 18.0), 3), "action": "play"})

    def cue(self):
        self.send({"command": "timeline", "position": round(self.rng.uniform(0.0, 18.0), 3)})

    def play(self):
        self.send({"command": "timeline", "action": "play"})

    def stop_playback(self):
        self.send({"command": "timeline", "action": "stop"})

    def dump(self):
        self.send({"command": "timeline", "action": "dumpProject"})

    def test_theme(self):
        self.send({"command": "test", "theme": self.rng.choice(THEMES + ["NoSuchTheme"])})

    def settings(self):
        self.send({"command": "settings"})

    def start_render(self):
        if self.render is not None:
            return self.inflection()
        self.render_count += 1
        path = os.path.join(self.run_state.scratch, "renders", "%s-%05d.wav" % (self.name, self.render_count))
        request = {"command": "timeline", "action": "render", "outputFile": path, "muteVideo": self.rng.random() < 0.5}
        self.render = Render(self.name, path, time.monotonic())
        self.render_ended.clear()
        self.send(request)
        if self.rng.random() < 0.25:
            # A cancel soon after: while the render is queued, starting, or under way.
            self.wait_replies()
            self.pause(1.0)
            self.cancel_render()

    def cancel_render(self):
        self.run_state.note_cancel()
        self.send({"command": "timeline", "action": "cancel"})

    # What comes back -----------------------------------------------------------------------
    def on_reply(self, request, payload, reply, seconds):
        self.max_reply_seconds = max(self.max_reply_seconds, seconds)
        if seconds > 5.0:
            self.slow_replies += 1
        if request.get("action") == "dumpProject":
            if not isinstance(reply, dict) or "themes" not in reply:
                self.fault("the dump's reply is not a project: %r" % str(reply)[:200])
            return
        if not isinstance(reply, dict) or reply.get("command") != request.get("command"):
            self.reply_problems += 1
            self.fault("reply %r does not answer %r" % (str(reply)[:200], payload[:200]))
            return
        if request.get("action") == "render":
            self.on_render_reply(reply)
        elif "error" in reply:
            self.reply_problems += 1
            self.fault("error reply to a valid request: %r" % str(reply)[:300])

    def on_render_reply(self, reply):
        render = self.render
        if reply.get("errorCode") != 0 or "error" in reply:
            self.renders.count("refused")
            self.fault("render refused: %r" % str(reply)[:300])
            self.render = None
            return
        render.expected_frames = int(round(float(reply.get("length", 0)) * 48000.0))
        render.started = time.monotonic()
        if render.early_end is not None:
            self.fault("render %s reported its end before the reply to its request" % os.path.basename(render.path))
            self.end_render(render, render.early_end)

    def on_callback(self, message):
        if message.get("callback") == "rendering" and message.get("type") == "success":
            render = self.render
            if render is None:
                self.fault("a render's end without a render in flight: %r" % message)
            elif render.started is None:
                render.early_end = message.get("value") is True
            else:
                self.end_render(render, message.get("value") is True)

    def end_render(self, render, success):
        self.renders.finished(render, success)
        self.render = None
        self.render_ended.set()

    # The loop --------------------------------------------------------------------------------
    def run(self):
        try:
            self.connect()
        except OSError as e:
            self.fault("cannot connect: %s" % e)
            return
        while not self.run_state.stop.is_set() and not self.gave_up:
            action = self.rng.choices(self.actions, self.weights)[0]
            action()
            if not self.wait_replies():
                return
            if self.render is not None and self.render.started is not None \
                    and time.monotonic() - self.render.started > RENDER_TIMEOUT:
                self.fault("render %s did not end within %.0f s" % (os.path.basename(self.render.path), RENDER_TIMEOUT))
                return
            self.pause(0.3)
        # Let the last render end, so that its file is checked.
        if self.render is not None and self.render.started is not None and not self.gave_up:
            if not self.render_ended.wait(RENDER_TIMEOUT):
                self.fault("render %s did not end within %.0f s" % (os.path.basename(self.render.path), RENDER_TIMEOUT))
        self.connection.close()


class GarbageClient(Client):
    """Sends what a broken front end might: random bytes in valid frames, text that is not JSON,
    requests with wrong types, empty frames, and now and then a header with a wrong magic
    number or an oversized length, after which the backend closes the connection and the
    client connects again. Every frame with a payload must get one reply."""

    WRONG_TYPES = [
        {"command": 5},
        {"command": None},
        {"command": ["audition"]},
        {"command": "frobnicate"},
        {},
        {"themes": "x"},
        {"command": "audition", "theme": 7, "action": "play"},
        {"command": "audition", "theme": ["Nightfall"], "action": {"x": 1}},
        {"command": "audition", "theme": "../../etc", "action": "play"},
        {"command": "audition", "theme": "", "action": "play"},
        {"command": "inflection", "inflection": [1, 2, 3]},
        {"command": "inflection", "inflection": "A"},
        {"command": "inflection", "inflection": {"A": "high", "B": None, "C": [2]}},
        {"command": "inflection", "inflection": {"A": 1e300, "B": -1e300, "C": -5}},
        {"command": "inflection", "inflection": {"Q": 1}},
        {"command": "test", "theme": {"id": "Nightfall"}},
        {"command": "test"},
        {"command": "timeline", "position": "soon"},
        {"command": "timeline", "position": -1e300},
        {"command": "timeline", "position": [1]},
        {"command": "timeline", "theme": "Nightfall"},
        {"command": "timeline", "theme": {"themeUuid": "garbage", "id": 7, "startTime": "x", "endTime": None}},
        {"command": "timeline", "theme": {"themeUuid": "garbage", "id": "Nightfall", "startTime": -5, "endTime": -1}},
        {"command": "timeline", "theme": {"themeUuid": ["g"], "id": None}},
        {"command": "timeline", "action": "remove", "theme": {}},
        {"command": "timeline", "action": "remove", "theme": {}, "themeUuid": {"a": 1}},
        {"command": "timeline", "automs": "A"},
        {"command": "timeline", "automs": {"A": "x", "B": [1, 2], "C": [{"ts": "a", "v": None}]}},
        {"command": "timeline", "automs": {"M": [{"ts": -1e300, "v": 1e300}], "V": [{}]}},
        {"command": "timeline", "setAutoActive": "sometimes"},
        {"command": "timeline", "setVideoFile": 12},
        {"command": "timeline", "setVideoFile": "/no/such/video.mp4"},
        {"command": "timeline", "action": 3},
        {"command": "timeline", "action": "render"},
        {"command": "timeline", "action": "render", "outputFile": 5},
        {"command": "timeline", "action": "render", "outputFile": "/no/such/folder/x.wav"},
        {"command": "timeline", "action": "render", "outputFile": "render.mp3"},
        {"command": "timeline", "action": "dumpProject", "clear": "no"},
        {"command": "settings", "setCueDelay": "x"},
        {"command": "settings", "setType": 5, "setDevice": ["x"]},
    ]

    BAD_JSON = [
        b'{"command":"audition"', b'{"command":}', b"{'command':'test'}", b"start", b"[1,2", b"}{",
        b'{"command":"inflection","inflection":{"A":1,}}', b"nul", b"\xff\xfe\x00{", b'"\\ud800"',
        b"1e99999", b"-", b"[" * 100 + b"]" * 100, b'{"a":' * 100 + b"1" + b"}" * 100,
        b'{"command":"test","theme":"\xc3\x28"}', b"\x00" * 16, b" ", b"true", b"null", b"42", b"[]",
    ]

    def __init__(self, name, run, port, seed):
        super().__init__(name, run, port, seed)
        self.reconnects = 0
        self.closing = False
        self.empty_frames = 0
        self.kinds = collections.Counter()

    def expect_close(self):
        return self.closing

    def _one(self):
        kind = self.rng.choices(["bytes", "badjson", "types", "empty", "split", "magic", "oversized"],
                                [30, 25, 40, 2, 3, 0.4, 0.2])[0]
        self.kinds[kind] += 1
        if kind == "bytes":
            payload = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 300)))
            self.send(None, payload)
        elif kind == "badjson":
            self.send(None, self.rng.choice(self.BAD_JSON))
        elif kind == "types":
            self.send(None, json.dumps(self.rng.choice(self.WRONG_TYPES)).encode("utf-8"))
        elif kind == "empty":
            self.empty_frames += 1
            self.connection.send_bytes(struct.pack("<II", MAGIC, 0))
        elif kind == "split":
            # One frame written in pieces, with pauses in between.
            payload = json.dumps(self.rng.choice(self.WRONG_TYPES)).encode("utf-8")
            frame = struct.pack("<II", MAGIC, len(payload)) + payload
            with self.cond:
                self.pending.append((None, payload, time.monotonic()))
                self.requests += 1
            cut = sorted(self.rng.sample(range(1, len(frame)), 2))
            for piece in (frame[:cut[0]], frame[cut[0]:cut[1]], frame[cut[1]:]):
                self.connection.send_bytes(piece)
                time.sleep(0.05)
        else:
            self.reconnect_after(kind)

    def reconnect_after(self, kind):
        """Sends a header the backend refuses, once every reply is in, and connects again."""
        if not self.wait_replies():
            return
        self.closing = True
        if kind == "magic":
            header = struct.pack("<II", self.rng.choice([0, 0x4C495552, 0x5155494C, 0xFFFFFFFF]), 10)
        else:
            header = struct.pack("<II", MAGIC, 64 * 1024 * 1024 + 1 + self.rng.randint(0, 1 << 20))
        try:
            self.connection.send_bytes(header)
        except OSError:
            pass
        if not self.connection.closed.wait(10.0):
            self.fault("a header with %s did not close the connection" % ("a wrong magic number" if kind == "magic" else "an oversized length"))
        self.connection.close()
        self.closing = False
        try:
            self.connect()
            self.reconnects += 1
        except OSError as e:
            self.fault("cannot connect again: %s" % e)
            self.gave_up = True

    def run(self):
        try:
            self.connect()
        except OSError as e:
            self.fault("cannot connect: %s" % e)
            return
        while not self.run_state.stop.is_set() and not self.gave_up:
            try:
                self._one()
            except OSError as e:
                self.fault("could not send: %s" % e)
                return
            if not self.wait_replies():
                return
            self.pause(0.2)
        self.connection.close()


# ---------------------------------------------------------------------------------------------
def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def machine_ticks():
    """(busy, total) clock ticks of all CPUs since boot."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + (values[4] if len(values) > 4 else 0)
    return sum(values) - idle, sum(values)


def resident_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Jack:
    """The private JACK server; a thread reads its output, where it reports each xrun: lines
    "JackEngine::XRun: client = NAME was not finished" (a client, here the backend, had not
    finished its cycle in time) and "JackTimedDriver::Process XRun = N usec" (the dummy driver's
    own thread woke up late: the machine was busy, whatever the clients did)."""

    def __init__(self, run, name):
        self.run = run
        self.name = name
        self.lock = threading.Lock()
        self.client_xruns = []      # (time since the start, line)
        self.driver_xruns = []
        self.log = open(os.path.join(run.scratch, "jackd.log"), "w")
        self.process = subprocess.Popen(
            ["jackd", "-n", name, "-R" if os.environ.get("SOAK_REALTIME") == "1" else "-r",
             "-d", "dummy", "-r", "48000", "-p", "256"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip()
            t = self.run.elapsed()
            self.log.write("%.3f %s\n" % (t, line))
            self.log.flush()
            with self.lock:
                if "was not finished" in line:
                    self.client_xruns.append((t, line))
                elif "XRun" in line:
                    self.driver_xruns.append((t, line))

    def counts(self):
        with self.lock:
            return len(self.client_xruns), len(self.driver_xruns)

    def ports(self):
        try:
            out = subprocess.run(["jack_lsp", "-s", self.name], capture_output=True, timeout=10)
            return out.stdout.decode("utf-8", errors="replace").split()
        except (OSError, subprocess.TimeoutExpired):
            return []

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if any(p.startswith("system:") for p in self.ports()):
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        stop_process(self.process)


def stop_process(process, timeout=10.0):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Monitor(threading.Thread):
    """Every SAMPLE_INTERVAL: whether the backend still runs, its resident memory, the CPU the
    backend, jackd and everything else used, the xruns and the requests so far; one CSV row each."""

    def __init__(self, run, backend, jack, clients):
        super().__init__(name="monitor", daemon=True)
        self.run_state = run
        self.backend = backend
        self.jack = jack
        self.clients = clients
        self.samples = []     # dicts, one per row
        self.csv = open(os.path.join(run.scratch, "soak.csv"), "w")
        self.csv.write("seconds,rss_kb,backend_cpu_pct,jackd_cpu_pct,other_cpu_pct,load1,"
                       "client_xruns,driver_xruns,requests\n")

    def run(self):
        tick = os.sysconf("SC_CLK_TCK")
        last = None
        while True:
            now = self.run_state.elapsed()
            status = self.backend.poll()
            if status is not None:
                self.run_state.fault("the backend ended during the soak with status %d" % status)
                self.run_state.stop.set()
                return
            if self.jack.process.poll() is not None:
                self.run_state.fault("jackd ended during the soak with status %d" % self.jack.process.returncode)
                self.run_state.stop.set()
                return
            rss = resident_kb(self.backend.pid)
            mine, jackd = cpu_ticks(self.backend.pid), cpu_ticks(self.jack.process.pid)
            busy, total = machine_ticks()
            with open("/proc/loadavg") as f:
                load1 = float(f.read().split()[0])
            client_x, driver_x = self.jack.counts()
            requests = sum(c.requests for c in self.clients)
            if last is not None and rss is not None and mine is not None and jackd is not None:
                wall = (now - last["t"]) * tick
                span = max(1, total - last["total"])
                sample = {
                    "t": now, "rss": rss,
                    "backend": 100.0 * (mine - last["mine"]) / wall,
                    "jackd": 100.0 * (jackd - last["jackd"]) / wall,
                    # Busy time of the whole machine less ours, as a share of all cores.
                    "other": max(0.0, 100.0 * ((busy - last["busy"]) - (mine - last["mine"]) - (jackd - last["jackd"])) / span),
                    "load1": load1, "client_xruns": client_x, "driver_xruns": driver_x, "requests": requests,
                }
                self.samples.append(sample)
                self.csv.write("%.1f,%d,%.1f,%.1f,%.1f,%.2f,%d,%d,%d\n" % (
                    now, rss, sample["backend"], sample["jackd"], sample["other"], load1, client_x, driver_x, requests))
                self.csv.flush()
            if mine is not None and jackd is not None:
                last = {"t": now, "mine": mine, "jackd": jackd, "busy": busy, "total": total}
            if self.run_state.stop.wait(SAMPLE_INTERVAL):
                return


# ---------------------------------------------------------------------------------------------
def median_rss(samples, begin, end):
    values = [s["rss"] for s in samples if begin <= s["t"] <= end]
    return statistics.median(values) if values else None


def rss_at(samples, t):
    before = [s for s in samples if s["t"] <= t]
    return before[-1]["rss"] if before else None


def correlation(xs, ys):
    if len(xs) < 3 or len(set(xs)) < 2 or len(set(ys)) < 2:
        return None
    return statistics.correlation(xs, ys)


def summarise(run, seconds, clients, garbage, renders, monitor, jack, quit_status):
    """Prints the summary; returns the goals missed."""
    missed = []
    duration = run.elapsed()
    print()
    print("==== Soak summary")
    print("duration: %.0f s of requests (asked for %d s), %.0f s until the last reply and render end"
          % (seconds, run.seconds, duration))

    print("requests and replies per client:")
    for c in clients + [garbage]:
        unanswered = c.requests - c.replies
        extra = ""
        if isinstance(c, ValidClient):
            extra = ", slowest reply %.2f s, %d slower than 5 s, renders started %d" % (c.max_reply_seconds, c.slow_replies, c.render_count)
        else:
            extra = ", %d empty frames (no reply expected), %d reconnects after refused headers" % (c.empty_frames, c.reconnects)
        print("  %-8s %6d requests, %6d replies, %d unanswered%s" % (c.name, c.requests, c.replies, unanswered, extra))
        if isinstance(c, ValidClient):
            print("           by command: %s" % ", ".join("%s %d" % kv for kv in sorted(c.by_command.items())))
        else:
            print("           by kind: %s" % ", ".join("%s %d" % kv for kv in sorted(c.kinds.items())))
        print("           callbacks: %s" % (", ".join("%s %d" % kv for kv in sorted(c.callbacks.items())) or "none"))
        if unanswered:
            missed.append("%s: %d requests unanswered" % (c.name, unanswered))

    counts = renders.counts
    print("renders: %d ok (%.1f s of audio checked), %d cancelled, %d failed, %d refused, %d invalid"
          % (counts["ok"], renders.frames_ok / 48000.0, counts["cancelled"], counts["failed"], counts["refused"], counts["invalid"]))

    client_x, driver_x = jack.counts()
    minutes = max(duration / 60.0, 1e-9)
    print("xruns (jackd's output): %d of the backend not finishing its cycle in time (%.2f/min), "
          "%d of jackd's dummy driver waking up late (%.2f/min)" % (client_x, client_x / minutes, driver_x, driver_x / minutes))
    samples = monitor.samples
    if len(samples) > 3:
        deltas = []
        for a, b in zip(samples, samples[1:]):
            deltas.append((b["client_xruns"] - a["client_xruns"], b["driver_xruns"] - a["driver_xruns"],
                           b["other"], b["backend"], b["requests"] - a["requests"]))
        cx = [d[0] for d in deltas]
        for label, index in (("other processes' CPU", 2), ("the backend's CPU", 3), ("requests per interval", 4), ("driver xruns", 1)):
            r = correlation(cx, [d[index] for d in deltas])
            print("  backend xruns per %g s interval vs %s: correlation %s" % (SAMPLE_INTERVAL, label, "n/a" if r is None else "%.2f" % r))
        busy = [d for d in deltas if d[2] >= 50.0]
        quiet = [d for d in deltas if d[2] < 50.0]
        for label, group in (("machine busy (others >= 50 % CPU)", busy), ("machine quieter", quiet)):
            if group:
                print("  %s: %d intervals, %.2f backend xruns and %.2f driver xruns per interval, %.0f requests per interval"
                      % (label, len(group), statistics.mean(d[0] for d in group), statistics.mean(d[1] for d in group),
                         statistics.mean(d[4] for d in group)))
        print("  mean CPU: backend %.1f %%, jackd %.1f %%, other processes %.1f %% of the machine"
              % (statistics.mean(s["backend"] for s in samples), statistics.mean(s["jackd"] for s in samples),
                 statistics.mean(s["other"] for s in samples)))

    if samples:
        end_t = samples[-1]["t"]
        first = samples[0]["rss"]
        peak = max(s["rss"] for s in samples)
        line = "RSS: start %.1f MB" % (first / 1024.0)
        for mark in (60, 300):
            if end_t >= mark:
                line += ", at %d min %.1f MB" % (mark // 60, rss_at(samples, mark) / 1024.0)
        line += ", end %.1f MB, max %.1f MB" % (samples[-1]["rss"] / 1024.0, peak / 1024.0)
        print(line)
        # Growth: the median of a minute of samples after the warm-up against that of the last
        # minute, so that a theme loaded or a render running at one sample does not decide it.
        warmup = 300.0 if seconds >= 1800 else (120.0 if seconds >= 600 else min(20.0, seconds / 3.0))
        window = RSS_WINDOW if seconds >= 600 else max(SAMPLE_INTERVAL * 3, seconds / 6.0)
        begin = median_rss(samples, warmup, warmup + window)
        end = median_rss(samples, end_t - window, end_t)
        if begin and end and end_t > warmup + 2 * window:
            growth = 100.0 * (end - begin) / begin
            judged = seconds >= 600
            print("RSS growth after the first %.0f s: %.1f MB -> %.1f MB (medians of %.0f s), %+.1f %%%s"
                  % (warmup, begin / 1024.0, end / 1024.0, window, growth,
                     "" if judged else " (reported only: the run is too short to judge)"))
            if judged and growth > RSS_GROWTH_LIMIT:
                missed.append("RSS grew %.1f %% after the first %.0f s (limit %.0f %%)" % (growth, warmup, RSS_GROWTH_LIMIT))
        else:
            print("RSS growth: too few samples to tell")

    print("backend exit after quit: %s" % ("status %d" % quit_status if quit_status is not None else "did not quit"))
    if quit_status != 0:
        missed.append("the backend did not quit cleanly (%s)" % quit_status)

    if run.faults:
        print("faults (%d):" % len(run.faults))
        for f in run.faults[:50]:
            print("  " + f)
        if len(run.faults) > 50:
            print("  ... (all in %s)" % os.path.join(run.scratch, "faults.txt"))
        with open(os.path.join(run.scratch, "faults.txt"), "w") as f:
            f.write("\n".join(run.faults) + "\n")
        missed.append("%d faults (above)" % len(run.faults))
    print("files: %s (backend.log, jackd.log, soak.csv)" % run.scratch)
    return missed


def quit_backend(port, backend):
    """Sends quit on a fresh connection and waits for the exit; the exit status, or None."""
    if backend.poll() is not None:
        return backend.returncode
    done = threading.Event()

    def on_payload(payload, problem):
        if payload and b'"command": "quit"' in payload:
            done.set()

    try:
        connection = Connection(port, on_payload)
        connection.send_payload(b'{"command":"quit"}')
        done.wait(30.0)
    except OSError:
        pass
    try:
        return backend.wait(30.0)
    except subprocess.TimeoutExpired:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seconds", type=int, nargs="?", default=3600)
    parser.add_argument("--cli", required=True, help="the backend executable")
    parser.add_argument("--demo", required=True, help="the quilvarn-demo executable")
    parser.add_argument("--scratch", required=True, help="an empty folder for everything the soak writes")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep-renders", action="store_true", help="keep the rendered files")
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    scratch = os.path.abspath(args.scratch)
    args.cli, args.demo = os.path.abspath(args.cli), os.path.abspath(args.demo)
    run = Run(scratch, args.seconds)
    os.makedirs(os.path.join(scratch, "renders"), exist_ok=True)
    log("seed %d, %d s, scratch %s" % (seed, args.seconds, scratch))

    # The theme library and settings file the backend uses.
    demo = os.path.join(scratch, "demo")
    subprocess.run([args.demo, "generate", demo], check=True, stdout=subprocess.DEVNULL)
    settings = os.path.join(scratch, "AE-Settings.json")
    shutil.copyfile(os.path.join(demo, "AE-Settings.json"), settings)

    pids = open(os.path.join(scratch, "pids"), "a")
    jack = Jack(run, "qvsoak-%d-%d" % (os.getpid(), random.randrange(1 << 20)))
    pids.write("%d\n" % jack.process.pid)
    pids.flush()
    backend = None
    try:
        if not jack.wait_ready(20.0):
            log("jackd did not come up; see %s" % os.path.join(scratch, "jackd.log"))
            return 2

        env = dict(os.environ, JACK_DEFAULT_SERVER=jack.name)
        for _ in range(5):
            port = free_port()
            backend = subprocess.Popen(
                [args.cli, "-p", str(port), "--stay", "-s", settings, "-l", os.path.join(scratch, "backend.log")],
                cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(scratch, "backend.out"), "ab"), stderr=subprocess.STDOUT)
            pids.write("%d\n" % backend.pid)
            pids.flush()
            up = False
            deadline = time.monotonic() + 20.0
            while time.monotonic() < deadline and backend.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                    up = True
                    break
                except OSError:
                    time.sleep(0.05)
            if up:
                break
            stop_process(backend)
            log("the backend did not listen on port %d (status %s); trying another port" % (port, backend.returncode))
            backend = None
        if backend is None:
            return 2

        deadline = time.monotonic() + 20.0
        while not any(not p.startswith("system:") for p in jack.ports()):
            if time.monotonic() > deadline:
                log("the backend did not open the JACK server; ports: %s" % jack.ports())
                return 2
            time.sleep(0.2)
        log("backend pid %d on port %d, JACK server %s, ports %s" % (backend.pid, port, jack.name, " ".join(jack.ports())))

        renders = Renders(run, args.keep_renders)
        video = os.path.join(demo, "demo-video.mp4")
        clients = [ValidClient("client1", run, port, seed + 1, renders, "a", video),
                   ValidClient("client2", run, port, seed + 2, renders, "b", video)]
        garbage = GarbageClient("garbage", run, port, seed + 3)
        monitor = Monitor(run, backend, jack, clients + [garbage])
        run.started = time.monotonic()     # times from here on count from the first request
        monitor.start()
        for c in clients + [garbage]:
            c.start()

        next_report = 60.0
        while run.elapsed() < args.seconds and not run.stop.is_set():
            run.stop.wait(1.0)
            if run.elapsed() >= next_report:
                next_report += 60.0 if args.seconds <= 600 else 300.0
                cx, dx = jack.counts()
                rss = resident_kb(backend.pid)
                log("%4.0f s: %s requests, renders %s, xruns %d backend / %d driver, RSS %s MB" % (
                    run.elapsed(), "/".join(str(c.requests) for c in clients + [garbage]),
                    dict(renders.counts), cx, dx, "%.1f" % (rss / 1024.0) if rss else "?"))
        commands_ended = run.elapsed()
        run.stop.set()
        for c in clients + [garbage]:
            c.join(RENDER_TIMEOUT + REPLY_TIMEOUT + 10)
        monitor.join(SAMPLE_INTERVAL * 3 + 10)

        quit_status = quit_backend(port, backend)
        missed = summarise(run, min(args.seconds, commands_ended), clients, garbage, renders, monitor, jack, quit_status)
        print()
        if missed:
            print("SOAK FAILED:")
            for m in missed:
                print("  " + m)
            return 1
        print("SOAK PASSED")
        return 0
    finally:
        if backend is not None:
            stop_process(backend)
        jack.stop()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
