#!/usr/bin/python3
"""Subtitle reading (glyphwipe subs) on clips made from photographs.

    /usr/bin/python3 tools/subtitle_quality.py [--clips still_720,pan_720,...] [--seconds 8]
        [--cli build/glyphwipe] [--models DIR] [--band 60:100] [--keep DIR] [-v]

Clips: a photograph that scikit-image ships (tools/photo_quality.py's set)
seen through a still, panning (8 px a picture) or zooming (0.3 % a
picture) camera, 25 pictures a second, 1280x720 and 1920x1080, H.264 (crf
18). Scene text is painted on the photograph itself (a sign near the top
that moves with the camera). Subtitles are drawn over the pictures, white
with a black outline near the bottom: English, German and French (DejaVu
Sans Bold) and Chinese (WenQuanYi Zen Hei, Debian's fonts-wqy-zenhei), one
or two lines, some following each other with no gap. The German and
French lines use only the accented letters the recognition dictionary
holds (it has no "ß", "ö", "ç", "ñ", "ê").

Figures per clip, from the JSON cues of `glyphwipe subs` (with --band):
  found / missed   true cues with a cue of the same time (overlapping by
                   more than half of the shorter) / without
  spurious         cues matching no true cue (scene text, logos, splits)
  CER              character error rate of the found cues' text (lines
                   joined by a newline), edit distance over true length;
                   "folded": with accents taken off both sides first (the
                   recognition network often reads "ä" as "a")
  start / end      share of found cues whose first picture and end picture
                   (one past the last) are exact; and the worst error in
                   pictures
  x real           clip duration over the run's wall time, and over its
                   processor time (all threads): on a shared machine the
                   second says more
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import resource
import time
import unicodedata

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photo_quality as pq  # noqa: E402  (photographs, scaling)

FPS = 25
SIZES = {"720": (1280, 720), "1080": (1920, 1080)}
PHOTO = {"still": "coffee", "pan": "astronaut", "zoom": "chelsea"}
PAN_PX = 8
ZOOM_STEP = 1.003
LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
CJK = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
SIGN = "HOTEL CENTRAL"
# (start, end) in seconds of an 8-second clip (scaled with --seconds), lines, font
CUES = [(0.5, 2.0, ["Where are you going tonight?"], LATIN),
        (2.0, 3.4, ["Wir fahren später nach München."], LATIN),
        (3.9, 5.4, ["C'est déjà l'été à Genève,", "là-bas, près de la mer."], LATIN),
        (5.4, 6.8, ["今天天气很好，我们去公园散步吧。"], CJK),
        (7.0, 7.8, ["I will be back soon,", "wait for me at the station"], LATIN)]
DEFAULT_CLIPS = ["still_720", "pan_720", "zoom_720", "still_1080", "pan_1080"]


def scene(motion, w, h, n):
    """Yields the pictures (RGB) of the camera over the photograph with its sign."""
    base = cv2.cvtColor(pq.photo(PHOTO[motion]), cv2.COLOR_BGR2RGB)
    cw = w + PAN_PX * n if motion == "pan" else w
    canvas = np.ascontiguousarray(pq.cover(base, cw, h))
    img = Image.fromarray(canvas)
    d = ImageDraw.Draw(img)
    size = h // 16
    d.rectangle([w // 10, h // 10, w // 10 + size * 8, h // 10 + size * 2], fill=(40, 60, 120))
    d.text((w // 10 + size // 2, h // 10 + size // 2), SIGN, font=ImageFont.truetype(LATIN, size),
           fill=(250, 240, 200))
    canvas = np.asarray(img)
    for t in range(n):
        if motion == "pan":
            yield np.ascontiguousarray(canvas[:, PAN_PX * t:PAN_PX * t + w])
        elif motion == "zoom":
            s = ZOOM_STEP ** t
            m = np.float32([[s, 0, (1 - s) * w / 2], [0, s, (1 - s) * h / 2]])
            yield cv2.warpAffine(canvas, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
        else:
            yield canvas.copy()


def cue_layers(w, h, seconds):
    """Each true cue: its pictures [first, end) and an RGBA layer of its lines."""
    k = seconds / 8.0
    size = h // 18
    out = []
    for start, end, lines, font_path in CUES:
        font = ImageFont.truetype(font_path, size)
        layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        d = ImageDraw.Draw(layer)
        for i, text in enumerate(lines):
            tw = d.textlength(text, font=font)
            y = int(h * 0.93 - (len(lines) - i) * size * 1.35)
            d.text(((w - tw) / 2, y), text, font=font, fill=(255, 255, 255, 255), stroke_width=max(2, size // 14),
                   stroke_fill=(0, 0, 0, 255))
        first = int(np.ceil(start * k * FPS - 1e-9))
        last_end = int(np.ceil(end * k * FPS - 1e-9))
        out.append(dict(first=first, end=last_end, text="\n".join(lines), layer=np.asarray(layer)))
    return out


def make_clip(name, seconds, work):
    motion, size_key = name.split("_")
    w, h = SIZES[size_key]
    n = int(round(seconds * FPS))
    cues = cue_layers(w, h, seconds)
    path = os.path.join(work, name + ".mp4")
    enc = subprocess.Popen(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                            "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-", "-c:v", "libx264", "-crf", "18",
                            "-preset", "veryfast", "-pix_fmt", "yuv420p", path], stdin=subprocess.PIPE)
    for t, f in enumerate(scene(motion, w, h, n)):
        for c in cues:
            if c["first"] <= t < c["end"]:
                a = c["layer"][:, :, 3:4].astype(np.float32) / 255.0
                f = (f * (1 - a) + c["layer"][:, :, :3] * a + 0.5).astype(np.uint8)
        enc.stdin.write(np.ascontiguousarray(f).tobytes())
    enc.stdin.close()
    if enc.wait() != 0:
        raise RuntimeError("ffmpeg failed making " + name)
    return dict(name=name, path=path, seconds=n / FPS, cues=[dict(first=c["first"], end=c["end"], text=c["text"])
                                                            for c in cues])


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def normal(text):
    return "\n".join(" ".join(line.split()) for line in text.split("\n"))


def folded(text):
    return "".join(c for c in unicodedata.normalize("NFD", normal(text)) if not unicodedata.combining(c))


def measure(clip, found):
    truth = clip["cues"]
    used = set()
    rows = []
    for t in truth:
        best, best_overlap = None, 0
        for i, f in enumerate(found):
            overlap = min(t["end"], f["end_picture"]) - max(t["first"], f["first_picture"])
            shorter = min(t["end"] - t["first"], f["end_picture"] - f["first_picture"])
            if i not in used and overlap * 2 > shorter and overlap > best_overlap:
                best, best_overlap = i, overlap
        if best is None:
            rows.append(dict(truth=t, found=None))
            continue
        used.add(best)
        rows.append(dict(truth=t, found=found[best]))
    hit = [r for r in rows if r["found"]]
    errors = sum(edit_distance(normal(r["truth"]["text"]), normal(r["found"]["text"])) for r in hit)
    chars = sum(len(normal(r["truth"]["text"])) for r in hit)
    errors_folded = sum(edit_distance(folded(r["truth"]["text"]), folded(r["found"]["text"])) for r in hit)
    start = [r["found"]["first_picture"] - r["truth"]["first"] for r in hit]
    end = [r["found"]["end_picture"] - r["truth"]["end"] for r in hit]
    return dict(found=len(hit), missed=len(rows) - len(hit), spurious=len(found) - len(used),
                errors=errors, errors_folded=errors_folded, chars=chars, start=start, end=end, rows=rows,
                extra=[f for i, f in enumerate(found) if i not in used])


def run_clip(args, clip, work):
    out = os.path.join(work, clip["name"] + ".json")
    cmd = [args.cli, "-q", "--force"] + (["--models", args.models] if args.models else []) + \
        ["subs", clip["path"], out] + (["--band", args.band] if args.band else [])
    t0, u0 = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, capture_output=True, text=True)
    wall, u1 = time.monotonic() - t0, resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
    with open(out, encoding="utf-8") as f:
        found = json.load(f)
    m = measure(clip, found)
    m["speed"] = clip["seconds"] / wall
    m["speed_cpu"] = clip["seconds"] / cpu
    return m


def report(results, verbose):
    head = "%-12s %5s %6s %8s %6s %7s %7s %7s %9s %9s %8s" % (
        "clip", "found", "missed", "spurious", "CER %", "folded", "start=", "end=", "start max", "end max",
        "x real wall/cpu")
    print(head)
    tot = dict(found=0, missed=0, spurious=0, errors=0, errors_folded=0, chars=0, start=[], end=[])
    for name, m in results:
        exact_s = sum(1 for e in m["start"] if e == 0)
        exact_e = sum(1 for e in m["end"] if e == 0)
        print("%-12s %5d %6d %8d %6.2f %7.2f %3d/%-3d %3d/%-3d %9d %9d %6.1f/%.1f"
              % (name, m["found"], m["missed"], m["spurious"], 100.0 * m["errors"] / max(1, m["chars"]),
                 100.0 * m["errors_folded"] / max(1, m["chars"]), exact_s, m["found"], exact_e, m["found"],
                 max([abs(e) for e in m["start"]] or [0]), max([abs(e) for e in m["end"]] or [0]), m["speed"],
                 m["speed_cpu"]))
        for k in ("found", "missed", "spurious", "errors", "errors_folded", "chars"):
            tot[k] += m[k]
        tot["start"] += m["start"]
        tot["end"] += m["end"]
        if verbose:
            for r in m["rows"]:
                f = r["found"]
                print("    true %4d-%4d %-40r found %s" % (r["truth"]["first"], r["truth"]["end"], r["truth"]["text"],
                      "%4d-%4d %r" % (f["first_picture"], f["end_picture"], f["text"]) if f else "-"))
            for f in m["extra"]:
                print("    spurious %4d-%4d %r" % (f["first_picture"], f["end_picture"], f["text"]))
    n = max(1, tot["found"])
    print("all: %d found, %d missed, %d spurious; CER %.2f %% (accents folded %.2f %%); start exact %.0f %%, "
          "end exact %.0f %%"
          % (tot["found"], tot["missed"], tot["spurious"], 100.0 * tot["errors"] / max(1, tot["chars"]),
             100.0 * tot["errors_folded"] / max(1, tot["chars"]),
             100.0 * sum(1 for e in tot["start"] if e == 0) / n, 100.0 * sum(1 for e in tot["end"] if e == 0) / n))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--clips", default=",".join(DEFAULT_CLIPS))
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--cli", default="build/glyphwipe")
    ap.add_argument("--models", default=None)
    ap.add_argument("--band", default="60:100", help="subtitle band TOP:BOTTOM in percent; '' for none")
    ap.add_argument("--keep", default=None, help="keep the clips and cues in this folder")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="gw-subq-")
    os.makedirs(work, exist_ok=True)
    results = []
    try:
        for name in args.clips.split(","):
            clip = make_clip(name, args.seconds, work)
            results.append((name, run_clip(args, clip, work)))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    report(results, args.verbose)


if __name__ == "__main__":
    main()
