#!/usr/bin/env python3
"""Mutated inputs through `vidmorph convert`, checked the way a user relies on the command.

Small AVI, WAV, picture and ASF files are made with the `ffmpeg` command, then damaged (bit flips,
overwritten bytes, cut ends, repeated and inserted blocks) and converted one by one with a time limit.
Before each run the output path holds a known file. A run is a fault when it
  - crashes (ends by a signal or with a status other than 0, 1 or 2),
  - hangs (still running at the time limit),
  - ends with 0 but the output is not a whole file (ffprobe cannot read it, or it has no duration),
  - ends with a failure but the output path changed, or a temporary file is left behind,
  - writes anything but one failure line naming the input or the output to standard error (a
    library's own log lines included).
Faulty inputs are kept in WORK/faults. Exit status: 0 when no run was faulty, 1 otherwise.

  cli_mutation.py --cli build/tools/vidmorph --work /tmp/mut --count 1000 --timeout 20
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

PREVIOUS = b"the file that was here before the run\n"

# name, ffmpeg arguments (lavfi sources only); how the command is run with it
SEEDS = [
    ("mjpeg.avi", "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i sine=d=1:sample_rate=22050 "
     "-c:v mjpeg -pix_fmt yuvj420p -c:a pcm_s16le", "convert"),
    ("raw.avi", "-f lavfi -i testsrc=s=96x64:r=10:d=1 -c:v rawvideo -pix_fmt bgr24", "convert"),
    ("picture.png", "-f lavfi -i testsrc2=s=160x120 -frames:v 1", "convert"),
    ("picture.jpg", "-f lavfi -i testsrc=s=160x120 -frames:v 1", "convert"),
    ("picture.bmp", "-f lavfi -i testsrc=s=64x48 -frames:v 1", "convert"),
    ("clip.asf", "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i sine=d=1 -c:v wmv2 -c:a wmav2", "convert"),
    ("sound.wav", "-f lavfi -i sine=d=1:sample_rate=22050 -ac 1", "slideshow"),
]


def make_seeds(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = []
    for name, args, mode in SEEDS:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + args.split() + [path]
            subprocess.run(cmd, check=True)
        with open(path, "rb") as f:
            seeds.append((name, f.read(), mode))
    return seeds


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        kind = rng.randrange(6)
        at = rng.randrange(len(data))
        if kind == 0:  # flip bits
            for _ in range(rng.randint(1, 16)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif kind == 1:  # sizes and counts gone wild
            value = rng.choice([0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF])
            width = rng.choice([1, 2, 4])
            data[at:at + width] = value.to_bytes(8, "little")[:width]
        elif kind == 2:  # cut the end
            del data[max(1, at):]
        elif kind == 3:  # repeat a block
            n = rng.randint(1, 512)
            data[at:at] = data[at:at + n]
        elif kind == 4:  # insert noise
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        else:  # zero a block
            n = rng.randint(1, 256)
            data[at:at + n] = bytes(len(data[at:at + n]))
    return bytes(data)


def whole_output(path):
    """True when ffprobe reads the file and finds a stream and a positive duration."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                        "-of", "json", path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return False
    try:
        info = json.loads(r.stdout)
        return bool(info.get("streams")) and float(info["format"]["duration"]) > 0
    except (KeyError, ValueError):
        return False


def run_one(cli, mode, input_path, picture, out, timeout, env):
    if mode == "slideshow":
        args = [cli, "slideshow", "--progress", "none", "-o", out, "--picture", picture + ":1", "--sound", input_path]
    else:
        args = [cli, "convert", "--progress", "none", "-o", out, input_path]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)
    try:
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    seeds = make_seeds(os.path.join(work, "seeds"))
    picture = os.path.join(work, "seeds", "picture.png")
    runs = os.path.join(work, "runs")
    faults_dir = os.path.join(work, "faults")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    env = dict(os.environ, VIDMORPH_PREFIX=os.path.join(work, "prefix"))
    rng = random.Random(a.seed)
    counts = {"converted": 0, "refused": 0}
    faults = []
    started = time.monotonic()
    for i in range(a.count):
        name, data, mode = seeds[rng.randrange(len(seeds))]
        stem, ext = os.path.splitext(name)
        input_path = os.path.join(runs, "in%04d%s" % (i, ext))
        with open(input_path, "wb") as f:
            f.write(mutate(data, rng))
        out = os.path.join(runs, "out%04d.wmv" % i)
        with open(out, "wb") as f:
            f.write(PREVIOUS)
        code, err = run_one(a.cli, mode, input_path, picture, out, a.timeout, env)
        leftovers = [n for n in os.listdir(runs) if n.startswith(".vidmorph-")]
        with open(out, "rb") as f:
            now = f.read()
        lines = err.splitlines()
        fault = None
        if code is None:
            fault = "hang"
        elif code not in (0, 1, 2):
            fault = "crash (status %d)" % code
        elif code == 0 and (now == PREVIOUS or not whole_output(out)):
            fault = "success without a whole output"
        elif code != 0 and now != PREVIOUS:
            fault = "output changed by a failed run"
        elif leftovers:
            fault = "temporary file left: " + ", ".join(leftovers)
        elif code == 0 and lines:
            fault = "lines on standard error after a success"
        elif code != 0 and len(lines) != 1:
            fault = "%d lines on standard error instead of the one failure line" % len(lines)
        elif code != 0 and os.path.basename(input_path) not in err and os.path.basename(out) not in err:
            fault = "the failure line names neither the input nor the output"
        if fault:
            os.makedirs(faults_dir, exist_ok=True)
            kept = os.path.join(faults_dir, os.path.basename(input_path))
            shutil.copy(input_path, kept)
            faults.append({"input": kept, "mode": mode, "fault": fault, "stderr": err.strip()[-300:]})
            print("FAULT %s: %s %s" % (kept, fault, err.strip()[-200:]), flush=True)
        else:
            counts["converted" if code == 0 else "refused"] += 1
        for p in (input_path, out):
            os.remove(p)
        for n in leftovers:
            os.remove(os.path.join(runs, n))
    summary = dict(counts, runs=a.count, faults=len(faults), seconds=round(time.monotonic() - started, 1))
    print(json.dumps(summary), flush=True)
    with open(os.path.join(work, "summary.json"), "w") as f:
        json.dump(dict(summary, fault_list=faults), f, indent=1)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
