"""The pictures the page shows: a file's size and length (ffprobe), one picture
of a video as JPEG (ffmpeg), and the preview: the boxes the detector finds on
that picture and the picture cleaned with the page's settings and band.

The engine is global to the process and runs one call at a time: every call
here holds Engine.lock, and the page's job (glyphwipe.ui.jobs) holds it for
its whole run, so the server answers "busy" rather than waiting.
"""

import base64
import hashlib
import json
import os
import subprocess
import threading

import glyphwipe
from glyphwipe import media
from glyphwipe.ui.checks import UserError


def run(args, what, path=None):
    """Runs ffmpeg/ffprobe; returns its standard output (bytes). Its error line
    names path by its file name only."""
    try:
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise UserError("%s: %s" % (what, e), 500) from None
    if r.returncode != 0:
        text = r.stderr.decode("utf-8", "replace")
        if path:
            text = text.replace(path, os.path.basename(path))
        lines = [ln for ln in text.splitlines() if ln.strip()]
        raise UserError("%s%s" % (what, ": " + lines[-1] if lines else ""), 422)
    return r.stdout


def info(path, kind):
    """{"kind", "width", "height", "duration", "fps"} of an image or a video."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=width,height,avg_frame_rate,r_frame_rate:format=duration", "-of", "json", path],
              "cannot read %s as %s" % (os.path.basename(path), "an image" if kind == "image" else "a video"), path)
    data = json.loads(out or b"{}")
    streams = data.get("streams") or []
    if not streams or not streams[0].get("width"):
        raise UserError("%s has no picture to show" % os.path.basename(path), 422)
    s = streams[0]
    fps = 0.0
    for key in ("avg_frame_rate", "r_frame_rate"):
        num, _, den = str(s.get(key, "0/0")).partition("/")
        try:
            fps = float(num) / float(den or 1)
        except (ValueError, ZeroDivisionError):
            continue
        if fps > 0:
            break
    try:
        duration = float(data.get("format", {}).get("duration", 0)) if kind == "video" else 0.0
    except ValueError:
        duration = 0.0
    return {"kind": kind, "width": s["width"], "height": s["height"], "duration": duration,
            "fps": round(fps, 3) if 0 < fps < 1000 else 25.0}


def _link(path, scratch):
    """A link to path in the scratch folder with a plain name, so that ffmpeg
    never reads a user's file name as a pattern or a protocol."""
    name = os.path.join(scratch, "src-%s%s" % (hashlib.sha1(os.fsencode(path)).hexdigest()[:16],
                                               os.path.splitext(path)[1].lower()))
    if not os.path.islink(name):
        try:
            os.symlink(path, name)
        except FileExistsError:
            pass
    return name


def frame_jpeg(path, t, scratch):
    """The picture of a video at t seconds (the first at or after the nearest
    earlier keyframe, as a player seeks), or an image, as JPEG bytes."""
    src = _link(path, scratch)
    return run(media.ffmpeg_args("-ss", "%.3f" % t, "-i", src, "-map", "0:v:0", "-frames:v", "1",
                                 "-q:v", "3", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"),
               "cannot take a picture at %.2f s from %s" % (t, os.path.basename(path)))


def _data_url(path):
    with open(path, "rb") as f:
        return "data:image/jpeg;base64," + base64.b64encode(f.read()).decode("ascii")


class Engine:
    """The process's engine with the page's settings; one call at a time."""

    def __init__(self, models):
        self.models = models
        self.lock = threading.Lock()
        self.key = None  # (plain, options) the engine was set up with
        self.last = None  # (key, (clip, boxes)) of the last picture previewed

    def setup(self, settings):
        """Sets the engine up for settings = (plain, {option: value}) unless it is.
        Options are set as the tool sets them: init, then each one given."""
        key = (settings[0], tuple(sorted(settings[1].items())))
        if key == self.key:
            return
        self.key = self.last = None
        glyphwipe.init(self.models, plain=settings[0])
        for name, value in settings[1].items():
            glyphwipe.set_option(name, value)
        self.key = key

    def _picture(self, path, kind, t, work):
        """The picture at t (a lossless one-picture clip and a PNG for a video)
        and its boxes; the last one is kept, since moving the band changes
        only the cleaning."""
        st = os.stat(path)
        key = (path, st.st_mtime_ns, st.st_size, t, self.key)
        if self.last is not None and self.last[0] == key:
            return self.last[1]
        self.last = None
        clip = os.path.join(work, "picture.mp4")
        before = os.path.join(work, "before.png")
        if kind == "video":
            src = _link(path, os.path.dirname(work))
            run(media.ffmpeg_args("-ss", "%.3f" % t, "-i", src, "-map", "0:v:0", "-frames:v", "1",
                                  "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", clip),
                "cannot take a picture at %.2f s from %s" % (t, os.path.basename(path)))
            run(media.ffmpeg_args("-i", clip, "-frames:v", "1", "-update", "1", before),
                "cannot read the picture back")
        boxes = glyphwipe.detect(before if kind == "video" else path)
        self.last = (key, (clip, boxes))
        return clip, boxes

    def preview(self, path, kind, t, band, settings, scratch):
        """The boxes found on the picture and the cleaned picture (a data URL).
        A video's picture is cleaned as a video run would clean it: cut without
        loss into a one-picture clip that goes through the video call."""
        work = os.path.join(scratch, "preview")
        os.makedirs(work, exist_ok=True)
        after = os.path.join(work, "after.jpg")
        with self.lock:
            self.setup(settings)
            clip, boxes = self._picture(path, kind, t, work)
            if kind == "video":
                cleaned = os.path.join(work, "cleaned.mp4")
                glyphwipe.clean_video(clip, cleaned, band=band)
            else:
                cleaned = os.path.join(work, "cleaned.png")
                glyphwipe.clean_image(path, cleaned)
            run(media.ffmpeg_args("-i", cleaned, "-frames:v", "1", "-q:v", "3", "-update", "1", after),
                "cannot read the cleaned picture back")
            return {"boxes": boxes, "after": _data_url(after)}
