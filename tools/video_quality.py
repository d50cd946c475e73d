#!/usr/bin/python3
"""Subtitle removal on video clips made from photographs, per mode of the CLI.

    /usr/bin/python3 tools/video_quality.py [--quick | --full | --clips still_720,pan_1080,...]
        [--seconds 3] [--modes input,plain,cli,temporal,delogo] [--temporal 9] [--events 8]
        [--texture off|patch]
        [--cli build/glyphwipe]
        [--models DIR] [--examples DIR] [--keep] [--lib SO] [--no-judge]

Clips: a photograph that scikit-image ships (tools/photo_quality.py's set),
scaled to cover the picture, seen through a camera that is
  still    fixed;
  pan      moving 8 px a picture to the right (the scene slides left);
  zoom     closing in by 0.3 % a picture about the middle (25 % in 3 s);
  object   fixed, while a square cut from another photograph (a quarter of
           the picture's height) crosses the subtitle band diagonally;
  fixed    fixed, under subtitles that never leave: a line from the first
           picture that changes to another with no gap and stays to the
           last (the background under the first line is never seen);
  fade     fixed, the lines fading in and out over 0.3 s,
at 25 pictures a second, 1280x720 and 1920x1080: by default the first four
at 720p and the still camera and the pan at 1080p (--full: all twelve),
--quick the still
camera and the pan at 720p for 2 s. The text-free pictures are the truth:
the measures read their subtitle band, kept losslessly (raw RGB); --keep
also keeps the whole text-free clip (FFV1). Subtitles are burned in with
ffmpeg's drawtext (DejaVu Sans Bold, white, black outline, near the bottom):
a line at 0.8 s, a two-line subtitle from 1.8 s (no gap) to 2.6 s (scaled
with --seconds). The clip the CLI cleans is H.264 (crf 18), as a video from
anywhere would be.

Modes:
  plain     glyphwipe --plain clean-video: the library's own defaults, each
            picture on its own
  cli       glyphwipe clean-video: the tool's defaults
  temporal  glyphwipe --temporal N clean-video (a window of N pictures)
  events    glyphwipe --events N clean-video (subtitle events, the detector
            at changes and at least every N pictures)
  delogo    ffmpeg's delogo filter over the box that holds every subtitle
            of the clip (grown by 4 px), crf 18, preset medium: the peer
  input     the clip with its subtitles, not cleaned (PSNR only)
  floor     the text-free pictures encoded as the clip was, then again as
            the library encodes: what a perfect fill would measure, the
            encoders' loss alone (temporal error and texture included)
and, to look at the propagation fill of temporal/ before the video
pipeline uses it, two modes that take the true text areas as the hole (no
detection, so their figures are not the CLI's):
  mask-telea  OpenCV's Telea inpainting (radius 3) of every picture on its own
  mask-prop   tools/temporal_fill (temporal/ driven as the pipeline would:
              6 past pictures, 2 ahead, bridge 1), Telea for what no
              picture saw; cpu and peak MB are temporal_fill's own

Figures per clip and mode, against the text-free pictures:
  text PSNR    over the text areas (pixels the subtitles change, dilated by
               3) of every picture that shows a subtitle
  band PSNR    over the subtitle band (the lines' rows grown by half a line),
               full width, of the same pictures
  rest PSNR    the band without the text areas: what a hole larger than the
               text costs; for the input, the encoder's own loss
  temporal     mean |(out_t - out_t-1) - (orig_t - orig_t-1)| over the text
               areas of pictures t or t-1, 0..255 per channel
  texture      energy of the Laplacian of the luma over the text areas,
               result over truth (1: as much detail as the background had)
  det / fill   detector and fill-model runs per picture (event runs report
               them; the other modes run both on every picture with text)
  wall / cpu   seconds of the run, wall-clock and processor time of all its
               threads (cpu is steadier on a shared machine)
  x transcode  cpu seconds over those of ffmpeg transcoding the same clip
               with the library's encoder settings (libx264 crf 18, preset
               medium) in the same run
  peak MB      the run's peak resident memory (VmHWM of the running child);
               the transcode's is printed with the clip
  again        pictures in which the detector (tools/video_judge.py) finds
               text again over the text area, of those that show a
               subtitle; in brackets those that are the first or last
               picture of a line, of all such (--no-judge: not judged)
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_check as qc  # noqa: E402  (ffmpeg, PSNR)

from video_clips import FPS, SIZES, MOTIONS, band_frames, make_clip, text_areas, text_box  # noqa: E402
from video_judge import Judge  # noqa: E402

MODES = ["input", "floor", "plain", "cli", "temporal", "events", "delogo", "mask-telea", "mask-prop"]
DEFAULT_MODES = ["input", "plain", "cli", "temporal", "events", "delogo"]
PROP_WINDOW = (6, 2, 1)  # mask-prop: past pictures, future pictures, bridge


# --- runs ---------------------------------------------------------------------

def peak_of(pid):
    """The peak resident memory (MB) of a running process since its exec."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def run_timed(cmd):
    """(exit status, wall s, cpu s, peak MB, stderr) of one child process.
    The peak is read from /proc while it runs: the child's own rusage would
    also count this (much larger) process, which it starts as a copy of."""
    with tempfile.TemporaryFile() as err:
        t0 = time.time()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        peak = None
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            peak = peak_of(p.pid) or peak
            time.sleep(0.05)
        p.returncode = os.waitstatus_to_exitcode(status)
        wall = time.time() - t0
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
    return p.returncode, wall, ru.ru_utime + ru.ru_stime, peak, text


def mask_run(mode, args, c, out, work):
    """Runs a mask-* mode: (wall s, cpu s, peak MB) with out written."""
    w, h, (y0, y1) = c["w"], c["h"], c["band"]
    m0, m1 = max(0, y0 - 8), min(h, y1 + 8)  # Telea looks a little beyond the hole
    enc = subprocess.Popen(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                            "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-", "-c:v", "libx264", "-crf", "18",
                            "-preset", "medium", "-pix_fmt", "yuv420p", out], stdin=subprocess.PIPE)
    none = np.zeros((y1 - y0, w), np.uint8)
    t0 = time.time()
    c0 = time.process_time()
    cpu = peak = None

    def telea(f, hole_band):
        if hole_band.any():
            f = f.copy()
            full = np.zeros((m1 - m0, w), np.uint8)
            full[y0 - m0:y1 - m0] = hole_band
            f[m0:m1] = cv2.inpaint(f[m0:m1], full, 3, cv2.INPAINT_TELEA)
        return f

    if mode == "mask-telea":
        for area, f in zip(c["areas"], frames(c["clip"], w, h)):
            enc.stdin.write(telea(f, none if area is None else area.astype(np.uint8)).tobytes())
        cpu = time.process_time() - c0
    else:
        holes = os.path.join(work, c["name"] + "_holes.u8")
        with open(holes, "wb") as fh:
            for area in c["areas"]:
                fh.write((none if area is None else area.astype(np.uint8)).tobytes())
        dec = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", c["clip"], "-f", "rawvideo",
                                "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE)
        past, future, bridge = PROP_WINDOW
        tool = subprocess.Popen([args.fill_tool, str(w), str(h), holes, str(y0), str(y1), str(past), str(future),
                                 str(bridge)], stdin=dec.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        dec.stdout.close()
        size = w * h * 3
        count = 0
        while True:
            b = tool.stdout.read(size + w * h)
            if len(b) < size + w * h:
                break
            f = np.frombuffer(b[:size], np.uint8).reshape(h, w, 3)
            state = np.frombuffer(b[size:], np.uint8).reshape(h, w)
            enc.stdin.write(telea(f, (state[y0:y1] == 1).astype(np.uint8)).tobytes())
            count += 1
        err = tool.stderr.read().decode("utf-8", "replace").strip()
        _, status, ru = os.wait4(tool.pid, 0)
        tool.returncode = os.waitstatus_to_exitcode(status)
        dec.wait()
        if tool.returncode != 0 or count != c["n"]:
            raise RuntimeError("temporal_fill on %s failed (%d, %d pictures): %s"
                               % (c["name"], tool.returncode, count, err))
        print("  " + err, flush=True)
        cpu = ru.ru_utime + ru.ru_stime
        m = re.search(r"peak resident ([0-9.]+) MB", err)
        peak = float(m.group(1)) if m else None
        os.remove(holes)
    enc.stdin.close()
    if enc.wait() != 0:
        raise RuntimeError("ffmpeg failed writing " + out)
    return time.time() - t0, cpu, peak


def mode_command(mode, args, c, out):
    cmd = _mode_command(mode, args, c, out)
    if args.texture and mode in ("cli", "temporal", "events"):
        cmd[3:3] = ["--texture", args.texture]
    return cmd


def _mode_command(mode, args, c, out):
    if mode == "plain":
        return [args.cli, "--models", args.models, "-q", "--plain", "clean-video", c["clip"], out]
    if mode == "cli":
        return [args.cli, "--models", args.models, "-q", "clean-video", c["clip"], out]
    if mode == "temporal":
        return [args.cli, "--models", args.models, "-q", "--temporal", str(args.temporal), "clean-video",
                c["clip"], out]
    if mode == "events":
        return [args.cli, "--models", args.models, "-q", "--events", str(args.events), "clean-video", c["clip"], out]
    if mode == "delogo":
        x0, y0, x1, y1 = c["text_box"]
        return ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", c["clip"],
                "-vf", "delogo=x=%d:y=%d:w=%d:h=%d" % (x0, y0, x1 - x0, y1 - y0),
                "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-profile:v", "high", out]
    raise ValueError(mode)


def frames(path, w, h, rows=None):
    """Yields the pictures of a video as RGB arrays, one at a time; only
    rows (y0, y1) of them when given."""
    vf = []
    if rows:
        vf = ["-vf", "crop=%d:%d:0:%d" % (w, rows[1] - rows[0], rows[0])]
        h = rows[1] - rows[0]
    # A reader that stops early closes the pipe: the decoder's complaint is
    # no news (a short read is caught by the callers' picture counts).
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-i", path] + vf +
                         ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE)
    size = w * h * 3
    try:
        while True:
            b = p.stdout.read(size)
            if len(b) < size:
                break
            yield np.frombuffer(b, np.uint8).reshape(h, w, 3)
    finally:
        p.stdout.close()
        if p.poll() is None:
            p.kill()
        p.wait()


def transcode(c, work):
    """(wall s, cpu s, peak MB) of ffmpeg re-encoding the clip as the
    library encodes (libx264 crf 18, preset medium, audio copied)."""
    out = os.path.join(work, c["name"] + "_transcode.mp4")
    status, wall, cpu, peak, err = run_timed(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", c["clip"],
                                              "-c:v", "libx264", "-crf", "18", "-preset", "medium",
                                              "-pix_fmt", "yuv420p", "-c:a", "copy", out])
    if status != 0:
        raise RuntimeError("transcode of %s failed: %s" % (c["name"], err.strip()))
    os.remove(out)
    return wall, cpu, peak


def event_counts(err, n):
    """(detector runs, fill-model runs) per picture from an event run's
    report on standard error, or (None, None)."""
    m = re.search(r"events: (\d+) pictures, (\d+) detector runs, (\d+) fill-model runs", err)
    if not m:
        return None, None
    return int(m.group(2)) / max(1, n), int(m.group(3)) / max(1, n)


def measure(c, out_path):
    """Text-area PSNR, band PSNR and temporal error of a result. Subtitles
    lie within the band, so only its rows are read."""
    sse_text = n_text = sse_band = n_band = sse_rest = n_rest = terr = n_terr = tex_r = tex_o = 0.0
    prev = None
    count = 0
    none = np.zeros((c["band"][1] - c["band"][0], c["w"]), bool)
    for area, o, r in zip(c["areas"], band_frames(c["orig"], c), frames(out_path, c["w"], c["h"], c["band"])):
        count += 1
        d = r.astype(np.float64) - o.astype(np.float64)
        if area is not None:
            sse_text += float((d[area] ** 2).sum())
            n_text += 3.0 * area.sum()
            sse_band += float((d ** 2).sum())
            n_band += 3.0 * d.shape[0] * d.shape[1]
            sse_rest += float((d[~area] ** 2).sum())
            n_rest += 3.0 * (~area).sum()
            tex_r += laplace_energy(r, area)
            tex_o += laplace_energy(o, area)
        if prev is not None:
            po, pr, parea = prev
            sel = (none if area is None else area) | (none if parea is None else parea)
            if sel.any():
                e = np.abs((r.astype(np.int16) - pr.astype(np.int16)) - (o.astype(np.int16) - po.astype(np.int16)))
                terr += float(e[sel].sum())
                n_terr += 3.0 * sel.sum()
        prev = (o, r, area)
    if count != c["n"]:
        raise RuntimeError("%s: %d pictures, %d expected" % (out_path, count, c["n"]))
    to_db = lambda sse, n: qc.PSNR_CAP if sse <= 0 else min(qc.PSNR_CAP, 10 * math.log10(255.0 ** 2 * n / sse))
    return dict(text=to_db(sse_text, n_text), band=to_db(sse_band, n_band), rest=to_db(sse_rest, n_rest),
                temporal=terr / n_terr if n_terr else float("nan"),
                texture=tex_r / tex_o if tex_o else float("nan"))


def laplace_energy(rgb, area):
    """Sum of the squared Laplacian of the luma over area."""
    lap = cv2.Laplacian(cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY).astype(np.float32), cv2.CV_32F)
    return float((lap[area] ** 2).sum())


def save_example(c, out_path, mode, folder):
    """The picture in the middle of the second subtitle: result over truth."""
    k = int(c["n"] * 2.2 / 3.0)
    for i, (o, r) in enumerate(zip(band_frames(c["orig"], c), frames(out_path, c["w"], c["h"], c["band"]))):
        if i == k:
            strip = np.vstack([r, o])
            cv2.imwrite(os.path.join(folder, "%s_%s.png" % (c["name"], mode)), cv2.cvtColor(strip, cv2.COLOR_RGB2BGR))
            return


def run_mode(mode, args, c, work, notes, skipped, judge):
    """One mode on one clip: its row of figures, or None when skipped."""
    if mode == "input":
        again = judge and "%d/%d (%d/%d)" % judge.found_again(c, frames(c["clip"], c["w"], c["h"], c["band"]))
        return dict(clip=c["name"], mode=mode, wall=None, cpu=None, peak=None, det=None, fill=None, xt=None,
                    again=again or None, **measure(c, c["clip"]))
    out = os.path.join(work, "%s_%s.mp4" % (c["name"], mode))
    if mode == "floor":
        x264 = ["-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p"]
        once = out + ".once.mp4"
        for src, dst in ((c["orig_full"], once), (once, out)):
            qc.ffmpeg(["-i", src] + x264 + [dst])
        os.remove(once)
        r = measure(c, out)
        os.remove(out)
        return dict(clip=c["name"], mode=mode, wall=None, cpu=None, peak=None, det=None, fill=None, xt=None,
                    again=None, **r)
    if mode.startswith("mask-"):
        if mode == "mask-prop" and not os.access(args.fill_tool, os.X_OK):
            skipped.add(mode)
            notes.append("mask-prop: no %s (build the tools); mode skipped" % args.fill_tool)
            return None
        wall, cpu, peak = mask_run(mode, args, c, out, work)
        det = fill = None
    else:
        status, wall, cpu, peak, err = run_timed(mode_command(mode, args, c, out))
        if status != 0:
            raise RuntimeError("%s on %s failed (%d): %s" % (mode, c["name"], status, err.strip()))
        det, fill = event_counts(err, c["n"])
    r = measure(c, out)
    r.update(det=det, fill=fill, xt=cpu / c["transcode"][1] if c["transcode"][1] else None, again=None)
    if judge:
        r["again"] = "%d/%d (%d/%d)" % judge.found_again(c, frames(out, c["w"], c["h"], c["band"]))
    print("  %-10s text %6.2f dB  band %6.2f dB  rest %6.2f dB  temporal %5.2f  texture %4.2f  det %s  fill %s  "
          "%6.1f s wall  %6.1f s cpu  %s x transcode  %s MB  again %s"
          % (mode, r["text"], r["band"], r["rest"], r["temporal"], r["texture"],
             "-" if det is None else "%.2f" % det, "-" if fill is None else "%.2f" % fill, wall, cpu,
             "-" if r["xt"] is None else "%.1f" % r["xt"], "-" if peak is None else "%.0f" % peak,
             r["again"] or "-"), flush=True)
    if args.examples:
        os.makedirs(args.examples, exist_ok=True)
        save_example(c, out, mode, args.examples)
    os.remove(out)
    return dict(clip=c["name"], mode=mode, wall=wall, cpu=cpu, peak=peak, **r)


def run(args):
    clips = []
    for name in (n for n in args.clips.split(",") if n):
        motion, _, size = name.partition("_")
        if motion not in MOTIONS or size not in SIZES:
            sys.exit("unknown clip %s (motion_size with motion of %s and size of %s)"
                     % (name, ", ".join(MOTIONS), ", ".join(SIZES)))
        clips.append((motion, size))
    modes = qc.choose(args.modes, MODES, "mode")
    os.environ["GLYPHWIPE_EVENT_STATS"] = "1"  # event runs report their model runs
    work = tempfile.mkdtemp(prefix="gw_video_")
    judge = None if args.no_judge else Judge(args.lib, args.models, work)
    notes, rows, skipped = [], [], set()
    t_start = time.time()
    try:
        for motion, size in clips:
            t0 = time.time()
            c = make_clip(motion, size, args.seconds, work, args.keep or "floor" in modes)
            c["orig_full"] = os.path.join(work, c["name"] + "_orig.mkv")
            c["areas"] = text_areas(c)
            c["text_box"] = text_box(c)
            print("%s: %d pictures of %dx%d made in %.1f s" % (c["name"], c["n"], c["w"], c["h"], time.time() - t0),
                  flush=True)
            c["transcode"] = transcode(c, work)
            print("  transcode  %6.1f s wall  %6.1f s cpu  %.0f MB" % (c["transcode"][0], c["transcode"][1],
                                                                    c["transcode"][2] or 0), flush=True)
            for mode in modes:
                if mode not in skipped:
                    r = run_mode(mode, args, c, work, notes, skipped, judge)
                    if r:
                        rows.append(r)
            if not args.keep:
                for k in ("orig", "text", "clip", "orig_full"):
                    if os.path.exists(c[k]):
                        os.remove(c[k])
    finally:
        qc.drop_work(work, args.keep)
    report(rows, notes)
    print("\nwhole run: %.0f s" % (time.time() - t_start))
    return 0


def report(rows, notes):
    fmt = lambda v, f: "" if v is None else f % v
    print("\n| clip | mode | text PSNR (dB) | band PSNR (dB) | rest PSNR (dB) | temporal error | texture "
          "| det / picture | fill / picture | wall s | cpu s | x transcode | peak MB | again |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s | %s | %s |"
              % (r["clip"], r["mode"], r["text"], r["band"], r["rest"], r["temporal"], r["texture"],
                 fmt(r["det"], "%.2f"), fmt(r["fill"], "%.2f"), fmt(r["wall"], "%.1f"), fmt(r["cpu"], "%.1f"),
                 fmt(r["xt"], "%.1f"), fmt(r["peak"], "%.0f"), r["again"] or ""))
    for n in notes:
        print("note: " + n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="720p, still camera and pan, 2 s: a minute or two")
    ap.add_argument("--full", action="store_true", help="all six motions at both sizes")
    ap.add_argument("--clips", default="still_720,pan_720,zoom_720,object_720,fixed_720,fade_720,still_1080,pan_1080")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--modes", default=",".join(DEFAULT_MODES), help="of: " + ", ".join(MODES))
    ap.add_argument("--fill-tool", default=os.path.join(qc.ROOT, "build", "tools", "temporal_fill"),
                    help="temporal_fill, for mode mask-prop")
    ap.add_argument("--temporal", type=int, default=9, help="window for the temporal mode (pictures)")
    ap.add_argument("--events", type=int, default=8, help="detector interval for the events mode (pictures)")
    ap.add_argument("--texture", choices=("off", "patch"),
                    help="--texture for the cli, temporal and events modes (default: the tool's preset)")
    ap.add_argument("--lib", help="the library the judge of text found again uses (default: build*/)")
    ap.add_argument("--no-judge", action="store_true", help="do not look for text found again")
    ap.add_argument("--cli", default=os.path.join(qc.ROOT, "build", "glyphwipe"))
    ap.add_argument("--models", default=os.path.join(qc.ROOT, "models"))
    ap.add_argument("--examples", help="save result-over-truth strips of the band here (PNG)")
    ap.add_argument("--keep", action="store_true", help="keep the clips")
    args = ap.parse_args()
    if args.quick:
        args.clips, args.seconds = "still_720,pan_720", 2.0
    elif args.full:
        args.clips = ",".join("%s_%s" % (m, s) for s in SIZES for m in MOTIONS)
    if not os.access(args.cli, os.X_OK):
        print("SKIP: no glyphwipe tool at %s (build it, or pass --cli)" % args.cli)
        return 77
    return qc.run_report(run, args)


if __name__ == "__main__":
    sys.exit(main())
