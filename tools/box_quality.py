#!/usr/bin/python3
"""Subtitles on a backing box: how much of the picture comes back.

    /usr/bin/python3 tools/box_quality.py [--count 42] [--plain 9] [--opacity A] [--lib LIB]
        [--models DIR] [--examples DIR] [-v]

The pictures are scikit-image's photographs (as tools/photo_quality.py uses
them) at 1280x720. Each gets one or two white lines of DejaVu Sans Bold
(32 to 48 px, with or without a dark outline) on a backing box: opacity 0.3
to 1.0, black, grey or coloured, square or rounded corners (some full-width
strips), with an anti-aliased border (some softened further). The box is
drawn as observed = (1 - a * k) * picture + a * k * colour, k the box's
coverage of a pixel. The photograph without box and text is the truth.

Each picture is cleaned at the options the glyphwipe tool uses for images,
once with "backing" off and once on. Per opacity:
  box found    glyphwipe_detect_backing reports a box over the true one
               (opaque: taken as opaque)
  PSNR inside  inside the box (coverage 1), outside the letters grown by
               2 px, against the photograph; "far": grown by 6 px, out of
               reach of the letters' repainting and its feathered blend,
               so the figure of the recovered picture alone
  step         mean brightness step across the box's border (3 px inside
               against 3 px outside, per side), its change from the
               photograph's own step, in levels; mean over the sides
  text left    true text pixels still closer to the text picture than to
               the photograph, percent
  cpu ms       processor time (all threads) per glyphwipe_process_image
Then --plain pictures with text but no box: boxes reported (false boxes),
and pictures whose result with "backing" on differs from the one with it off;
and each boxed picture's photograph with the same lines and no box (the
dark and textured strips under the boxes): boxes reported.
--opacity A cleans only the pictures of that opacity (the others are still
made, so each picture stays the one of the full run). --examples DIR keeps
before/after pictures.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photo_quality as pq  # noqa: E402  (photographs, text drawing)
import quality_check as qc  # noqa: E402  (library, measures)

W, H = 1280, 720
OPACITIES = [0.3, 0.45, 0.55, 0.65, 0.8, 0.9, 1.0]
COLOURS = {"black": (0, 0, 0), "grey": (70, 70, 70), "navy": (20, 30, 110)}  # RGB
OPTIONS = {"unclip": 1.5, "mask": "glyphs", "inpaint_radius": 1, "detect_scale": 0.5, "texture": "patch"}
LINES = ["Where were you last night?", "I waited for hours", "We have to leave now", "Nobody told me that",
         "It is getting late", "Come back tomorrow"]


def coverage(x0, y0, x1, y1, radius, soft):
    """The box's coverage of each pixel (4x4 samples), softened by blur."""
    s = 4
    ys = (np.arange(H * s) + 0.5) / s
    xs = (np.arange(W * s) + 0.5) / s
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius
    qx = np.maximum(np.abs(xs - cx) - hx, 0)[None, :]
    qy = np.maximum(np.abs(ys - cy) - hy, 0)[:, None]
    inside = (qx * qx + qy * qy <= radius * radius) if radius > 0 else ((qx <= 0) & (qy <= 0))
    k = inside.reshape(H, s, W, s).mean(axis=(1, 3))
    if soft:
        k = cv2.GaussianBlur(k, (0, 0), soft)
    return k.astype(np.float64)


def make_case(i, rng, work):
    name = pq.PHOTOS[i % len(pq.PHOTOS)]
    a = OPACITIES[i % len(OPACITIES)]
    colour = rng.choice(sorted(COLOURS))
    size = rng.choice([32, 40, 48])
    nlines = rng.choice([1, 2])
    border = rng.choice([0, 2])
    radius = rng.choice([0, 0, size // 4, size // 3])
    soft = rng.choice([0, 0, 0.8])
    strip = rng.random() < 0.15
    orig = pq.cover(pq.photo(name), W, H)
    lines = []
    top = int(H * 0.9 - nlines * size * 1.3)
    for k in range(nlines):
        text = rng.choice(LINES)
        tw = int(0.62 * size * len(text))
        lines.append(dict(text=text, x=(W - tw) // 2, y=top + int(k * size * 1.3), size=size, color="white",
                          border=border, font="sans"))
    paths = {n: os.path.join(work, "%03d_%s.bmp" % (i, n)) for n in ("orig", "boxed", "text")}
    cv2.imwrite(paths["orig"], orig)
    # The box around the text as drawn: its extent on the bare photograph.
    qc.ffmpeg(["-i", paths["orig"], "-vf", ",".join(pq.drawtext(l) for l in lines), "-pix_fmt", "bgr24",
               paths["text"]])
    bare = qc.read_rgb(paths["text"])
    paths["bare"] = os.path.join(work, "%03d_bare.bmp" % i)
    shutil.copyfile(paths["text"], paths["bare"])
    ys, xs = np.nonzero(np.abs(bare.astype(np.int16) - orig).max(axis=2) > pq.TEXT_DIFF)
    x0 = 0 if strip else int(xs.min()) - size // 3 - rng.randint(0, 8)
    x1 = W if strip else int(xs.max()) + 1 + size // 3 + rng.randint(0, 8)
    y0, y1 = int(ys.min()) - size // 4 - rng.randint(0, 4), int(ys.max()) + 1 + size // 4 + rng.randint(0, 4)
    k = coverage(x0, y0, x1, y1, 0 if strip else radius, soft)[:, :, None]
    c = np.array(COLOURS[colour][::-1], np.float64)  # BGR
    boxed = np.clip((1 - a * k) * orig + a * k * c + 0.5, 0, 255).astype(np.uint8)
    cv2.imwrite(paths["boxed"], boxed)
    qc.ffmpeg(["-i", paths["boxed"], "-vf", ",".join(pq.drawtext(l) for l in lines), "-pix_fmt", "bgr24",
               paths["text"]])
    text = qc.read_rgb(paths["text"])
    letters = np.abs(text.astype(np.int16) - boxed.astype(np.int16)).max(axis=2) > pq.TEXT_DIFF
    grown = cv2.dilate(letters.astype(np.uint8), np.ones((5, 5), np.uint8)) > 0
    far = cv2.dilate(letters.astype(np.uint8), np.ones((13, 13), np.uint8)) > 0
    return dict(index=i, photo=name, a=a, colour=colour, radius=radius, soft=soft, strip=strip, lines=nlines,
                box=(x0, y0, x1, y1), o=orig, t=text, cov=k[:, :, 0], letters=letters,
                inside=(k[:, :, 0] >= 0.999) & ~grown, inside_far=(k[:, :, 0] >= 0.999) & ~far, paths=paths)


def border_step(img, box):
    """Per side: mean luma of the 3 px inside the border minus the 3 px outside."""
    x0, y0, x1, y1 = box
    lum = img.astype(np.float64).mean(axis=2)
    g = 4  # clear of the soft border
    sides = []
    if y0 - g - 3 >= 0:
        sides.append(lum[y0 + g:y0 + g + 3, x0 + 8:x1 - 8].mean() - lum[y0 - g - 3:y0 - g, x0 + 8:x1 - 8].mean())
    if y1 + g + 3 <= H:
        sides.append(lum[y1 - g - 3:y1 - g, x0 + 8:x1 - 8].mean() - lum[y1 + g:y1 + g + 3, x0 + 8:x1 - 8].mean())
    if x0 - g - 3 >= 0:
        sides.append(lum[y0 + 8:y1 - 8, x0 + g:x0 + g + 3].mean() - lum[y0 + 8:y1 - 8, x0 - g - 3:x0 - g].mean())
    if x1 + g + 3 <= W:
        sides.append(lum[y0 + 8:y1 - 8, x1 - g - 3:x1 - g].mean() - lum[y0 + 8:y1 - 8, x1 + g:x1 + g + 3].mean())
    return np.array(sides)


def clean(lib, src, dst, backing):
    lib.set_option("backing", "on" if backing else "off")
    t = time.process_time()
    lib.clean_image(src, dst)
    return 1000.0 * (time.process_time() - t), qc.read_rgb(dst)


def measure(c, out, ms):
    o, t = c["o"].astype(np.int16), c["t"].astype(np.int16)
    r = out.astype(np.int16)
    left = (np.abs(r - t).sum(axis=2) < np.abs(r - o).sum(axis=2)) & c["letters"]
    step = np.abs(border_step(out, c["box"]) - border_step(c["o"], c["box"])).mean()
    return dict(psnr=qc.psnr(out, c["o"], c["inside"]), psnr_far=qc.psnr(out, c["o"], c["inside_far"]),
                step=float(step),
                left=100.0 * left.sum() / max(1, c["letters"].sum()), ms=ms)


def found(lib, c):
    x0, y0, x1, y1 = c["box"]
    for b in lib.detect_backing(c["paths"]["text"]):
        if abs(b["y"] - y0) <= 4 and abs(b["y"] + b["h"] - y1) <= 4 and abs(b["x"] - x0) <= 4:
            return "opaque" if b["opaque"] else "translucent"
    return ""


def example(args, c, off, on):
    if not args.examples:
        return
    x0, y0, x1, y1 = c["box"]
    ya, yb = max(0, y0 - 60), min(H, y1 + 40)
    sheet = np.concatenate([c["t"][ya:yb], off[ya:yb], on[ya:yb], c["o"][ya:yb]], axis=0)
    cv2.imwrite(os.path.join(args.examples, "box_%03d_a%02d_%s.png" % (c["index"], int(c["a"] * 100), c["colour"])),
                sheet)


def run(args):
    lib = qc.load_binding(qc.find_lib(args.lib))
    lib.init(args.models or os.path.join(qc.ROOT, "models"), plain=True)
    for k, v in OPTIONS.items():
        lib.set_option(k, v)
    lib.set_option("log", "none")
    work = tempfile.mkdtemp(prefix="box_quality_")
    rng = random.Random(31)
    rows = []
    try:
        for i in range(args.count):
            c = make_case(i, rng, work)
            if args.opacity is not None and abs(c["a"] - args.opacity) > 1e-6:
                continue
            ms_off, off = clean(lib, c["paths"]["text"], os.path.join(work, "off.bmp"), False)
            ms_on, on = clean(lib, c["paths"]["text"], os.path.join(work, "on.bmp"), True)
            row = dict(case=c, off=measure(c, off, ms_off), on=measure(c, on, ms_on), found=found(lib, c),
                       bare_boxes=len(lib.detect_backing(c["paths"]["bare"])))
            rows.append(row)
            example(args, c, off, on)
            if args.v:
                print("%3d %-18s a=%.2f %-5s r=%2d soft=%.1f strip=%d lines=%d found=%-11s psnr %5.1f -> %5.1f  "
                      "step %5.1f -> %4.1f  left %4.1f%% -> %4.1f%%  ms %4.0f -> %4.0f"
                      % (i, c["photo"], c["a"], c["colour"], c["radius"], c["soft"], c["strip"], c["lines"],
                         row["found"] or "-", row["off"]["psnr"], row["on"]["psnr"], row["off"]["step"],
                         row["on"]["step"], row["off"]["left"], row["on"]["left"], ms_off, ms_on), flush=True)
        plain = plain_pictures(args, lib, work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(rows, plain)


def plain_pictures(args, lib, work, rng):
    """Pictures with text and no box: false boxes, and results that differ."""
    false_boxes = differ = 0
    ratio = []
    for i in range(args.plain):
        c = pq.make_case(i, rng, work)
        false_boxes += len(lib.detect_backing(c["text"])) > 0
        ms_off, off = clean(lib, c["text"], os.path.join(work, "off.bmp"), False)
        ms_on, on = clean(lib, c["text"], os.path.join(work, "on.bmp"), True)
        differ += not np.array_equal(off, on)
        ratio.append(ms_on / ms_off if ms_off > 0 else 1.0)
    return dict(n=args.plain, false_boxes=false_boxes, differ=differ,
                ratio=statistics.median(ratio) if ratio else float("nan"))


def report(rows, plain):
    print("opacity  n  found   PSNR inside off/on  (far)   step off/on   text left off/on   cpu ms off/on")
    for a in OPACITIES:
        sel = [r for r in rows if r["case"]["a"] == a]
        if not sel:
            continue
        f = sum(bool(r["found"]) for r in sel)
        med = lambda k, s: statistics.median(r[s][k] for r in sel)  # noqa: E731
        print("  %.2f  %2d  %2d/%-2d   %5.1f / %5.1f  (%5.1f)   %5.1f / %4.1f   %5.1f%% / %4.1f%%     %5.0f / %5.0f"
              % (a, len(sel), f, len(sel), med("psnr", "off"), med("psnr", "on"), med("psnr_far", "on"),
                 med("step", "off"),
                 med("step", "on"), med("left", "off"), med("left", "on"), med("ms", "off"), med("ms", "on")))
    tr = [r for r in rows if r["case"]["a"] <= 0.8]
    if tr:
        found = [r for r in tr if r["found"]]
        print("translucent (a <= 0.8): PSNR inside >= 35 dB in %d of %d (far: %d); step <= 2 in %d of %d; "
              "of the %d with the box found: %d, %d and %d"
              % (sum(r["on"]["psnr"] >= 35 for r in tr), len(tr), sum(r["on"]["psnr_far"] >= 35 for r in tr),
                 sum(r["on"]["step"] <= 2 for r in tr), len(tr), len(found),
                 sum(r["on"]["psnr"] >= 35 for r in found), sum(r["on"]["psnr_far"] >= 35 for r in found),
                 sum(r["on"]["step"] <= 2 for r in found)))
    ratio = statistics.median(r["on"]["ms"] / r["off"]["ms"] for r in rows) if rows else float("nan")
    print("time on/off: median %.2fx on boxed pictures, %.2fx on %d pictures without a box"
          % (ratio, plain["ratio"], plain["n"]))
    print("pictures without a box: %d with a box reported, %d whose result changed"
          % (plain["false_boxes"], plain["differ"]))
    print("the same %d pictures with their lines and no box (dark and textured strips behind the text): "
          "%d with a box reported" % (len(rows), sum(r["bare_boxes"] > 0 for r in rows)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=42)
    ap.add_argument("--plain", type=int, default=9)
    ap.add_argument("--opacity", type=float)
    ap.add_argument("--lib")
    ap.add_argument("--models")
    ap.add_argument("--examples")
    ap.add_argument("-v", action="store_true")
    args = ap.parse_args()
    if args.examples:
        os.makedirs(args.examples, exist_ok=True)
    run(args)


if __name__ == "__main__":
    main()
