"""Headless Debian Chromium for the browser tests: one run on a new empty
profile, loopback only, with a time limit, with JavaScript on or off; and a
reader for the PNG screenshots it takes."""
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import zlib

CHROMIUM = "/usr/bin/chromium"
STEP_SECONDS = 30

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-default-browser-check", "--disable-breakpad", "--hide-scrollbars",
    # Loopback only: no proxy, and no other host resolves.
    "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]


def run_chromium(arguments, javascript=True):
    """Runs Chromium on a new empty profile and returns its standard output.

    With javascript=False the profile blocks every page's scripts, as a user
    who turned JavaScript off has it (headless Chromium's own
    --blink-settings=scriptEnabled=false stops --dump-dom and --screenshot
    too). Chromium is started in a process group of its own, so that a run
    that overstays its time limit is stopped together with its helper
    processes."""
    profile = tempfile.mkdtemp(prefix="quill-chromium-")
    if not javascript:
        os.makedirs(os.path.join(profile, "Default"))
        with open(os.path.join(profile, "Default", "Preferences"), "w") as f:
            json.dump({"profile": {"default_content_setting_values": {"javascript": 2}}}, f)
    command = [CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile] + arguments
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=STEP_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("chromium did not finish within %d s: %r" % (STEP_SECONDS, arguments))
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # helpers left behind, if any
        except ProcessLookupError:
            pass
        shutil.rmtree(profile, ignore_errors=True)
    if process.returncode != 0:
        raise AssertionError("chromium exited with %d: %s" % (process.returncode, err[-2000:]))
    return out


def read_png(path):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG without interlacing;
    rows[y] is a list of (r, g, b) tuples."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG form %r" % (header,)
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(compressed)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - upper_left
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - upper_left)
                nearest = left if pa <= pb and pa <= pc else up if pb <= pc else upper_left
                line[i] = (line[i] + nearest) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows
