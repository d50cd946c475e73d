"""The clips of tools/video_quality.py: photographs seen through a moving
camera with subtitles burned in, the text-free truth of their subtitle band,
and where the text lies."""
import os
import subprocess

import cv2
import numpy as np

import photo_quality as pq  # photographs, scaling
import quality_check as qc  # drawtext escaping, ffmpeg, PSNR

FPS = 25
SIZES = {"720": (1280, 720), "1080": (1920, 1080)}
MOTIONS = ["still", "pan", "zoom", "object", "fixed", "fade"]
PHOTO = {"still": "coffee", "pan": "astronaut", "zoom": "chelsea", "object": "immunohistochemistry",
         "fixed": "coffee", "fade": "chelsea"}
MOVER_PHOTO = "coffee"
PAN_PX = 8
ZOOM_STEP = 1.003
# (start, end) in seconds of a 3-second clip, and the lines shown
SUBTITLES = [(0.8, 1.8, ["Where are you going tonight?"]),
             (1.8, 2.6, ["I will be back soon,", "wait for me at the station"])]
# "fixed": a line from the first picture to the last, changing once with no
# gap (the background under the first line is never seen)
FIXED_SUBTITLES = [(0.0, 1.5, ["Where are you going tonight?"]),
                   (1.5, 3.01, ["Where are you going tomorrow?"])]
FADE = 0.3  # "fade": seconds each line takes to come and to go


# --- clips --------------------------------------------------------------------

def camera_frames(motion, w, h, n):
    """Yields the n text-free pictures (RGB) of a clip."""
    base = pq.photo(PHOTO[motion])  # BGR
    base = cv2.cvtColor(base, cv2.COLOR_BGR2RGB)
    if motion == "pan":
        canvas = pq.cover(base, w + PAN_PX * n, h)
    else:
        canvas = pq.cover(base, w, h)
    mover = None
    if motion == "object":
        side = h // 4
        mover = cv2.cvtColor(pq.cover(pq.photo(MOVER_PHOTO), side, side), cv2.COLOR_BGR2RGB)
    for t in range(n):
        if motion == "pan":
            yield np.ascontiguousarray(canvas[:, PAN_PX * t:PAN_PX * t + w])
        elif motion == "zoom":
            s = ZOOM_STEP ** t
            m = np.float32([[s, 0, (1 - s) * w / 2], [0, s, (1 - s) * h / 2]])
            yield cv2.warpAffine(canvas, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
        elif motion == "object":
            f = canvas.copy()
            side = mover.shape[0]
            # from above the band on the left down across it to the right
            x = int(0.15 * w + (0.6 * w) * t / max(1, n - 1))
            y = int(0.55 * h + (0.4 * h) * t / max(1, n - 1)) - side // 2
            y0, y1 = max(0, y), min(h, y + side)
            f[y0:y1, x:x + side] = mover[y0 - y:y1 - y, :min(side, w - x)]
            yield f
        else:
            yield canvas.copy()


def subtitle_lines(motion, w, h, seconds):
    """drawtext lines with their times (scaled to the clip's length)."""
    size = h // 18
    k = seconds / 3.0
    out = []
    for start, end, texts in (FIXED_SUBTITLES if motion == "fixed" else SUBTITLES):
        for i, text in enumerate(texts):
            y = int(h * 0.92 - (len(texts) - i) * size * 1.3)
            tw = int(0.62 * size * len(text))
            out.append(dict(text=text, x=(w - tw) // 2, y=y, size=size, start=start * k, end=end * k,
                            fade=FADE if motion == "fade" else 0))
    return out


def drawtext_chain(lines):
    parts = []
    for l in lines:
        alpha = ""
        if l["fade"]:
            alpha = ":alpha='min(1\\,min((t-%.3f)/%.3f\\,(%.3f-t)/%.3f))'" % (l["start"], l["fade"], l["end"],
                                                                              l["fade"])
        parts.append("drawtext=fontfile=%s:expansion=none:text='%s':x=%d:y=%d:fontsize=%d:fontcolor=white:"
                     "borderw=%d:bordercolor=black:enable='gte(t,%.3f)*lt(t,%.3f)'%s"
                     % (qc.FONT, qc.dt_escape(l["text"]), l["x"], l["y"], l["size"], max(2, l["size"] // 14),
                        l["start"], l["end"], alpha))
    return ",".join(parts)


def make_clip(motion, size_key, seconds, work, keep):
    """Renders a clip in one pass: the H.264 clip with subtitles that the
    CLI cleans, and the band rows of the text-free pictures and of the
    pictures with subtitles, both lossless (raw RGB). With keep, the whole
    text-free clip too (FFV1)."""
    w, h = SIZES[size_key]
    n = int(round(seconds * FPS))
    name = "%s_%s" % (motion, size_key)
    lines = subtitle_lines(motion, w, h, seconds)
    top = min(l["y"] for l in lines) - lines[0]["size"] // 2
    bottom = max(l["y"] + l["size"] * 1.2 for l in lines) + lines[0]["size"] // 2
    band = (max(2, top), min(h - 2, int(bottom)))
    c = dict(name=name, motion=motion, w=w, h=h, n=n, band=band, clip=os.path.join(work, name + ".mp4"),
             orig=os.path.join(work, name + "_orig_band.rgb"), text=os.path.join(work, name + "_text_band.rgb"))
    crop = "crop=%d:%d:0:%d" % (w, band[1] - band[0], band[0])
    graph = ("[0:v]split=3[o][s][k];[s]%s,split=2[t][tb];[o]%s[ob];[tb]%s[tb2]"
             % (drawtext_chain(lines), crop, crop))
    outs = ["-map", "[t]", "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p", c["clip"],
            "-map", "[ob]", "-f", "rawvideo", "-pix_fmt", "rgb24", c["orig"],
            "-map", "[tb2]", "-f", "rawvideo", "-pix_fmt", "rgb24", c["text"]]
    if keep:
        outs += ["-map", "[k]", "-c:v", "ffv1", "-pix_fmt", "bgr0", os.path.join(work, name + "_orig.mkv")]
    else:
        graph = graph.replace("split=3[o][s][k]", "split=2[o][s]")
    enc = subprocess.Popen(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                            "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-", "-filter_complex", graph] + outs,
                           stdin=subprocess.PIPE)
    for f in camera_frames(motion, w, h, n):
        enc.stdin.write(f.tobytes())
    enc.stdin.close()
    if enc.wait() != 0:
        raise RuntimeError("ffmpeg failed making " + name)
    return c


def band_frames(path, c):
    """The band rows of the pictures of a raw RGB file (memory-mapped)."""
    bh = c["band"][1] - c["band"][0]
    data = np.memmap(path, np.uint8, "r")
    if data.size != c["n"] * bh * c["w"] * 3:
        raise RuntimeError("%s: %d bytes, %d pictures of the band expected" % (path, data.size, c["n"]))
    return data.reshape(c["n"], bh, c["w"], 3)


def text_areas(c):
    """Per picture, the text area within the band (None: no subtitle)."""
    kernel = np.ones((7, 7), np.uint8)
    out = []
    for o, t in zip(band_frames(c["orig"], c), band_frames(c["text"], c)):
        diff = (np.abs(o.astype(np.int16) - t.astype(np.int16)).max(axis=2) > 0).astype(np.uint8)
        out.append(cv2.dilate(diff, kernel) > 0 if diff.any() else None)
    if len(out) != c["n"]:
        raise RuntimeError("%s: %d pictures, %d expected" % (c["text"], len(out), c["n"]))
    return out


def text_box(c):
    """The box around every text area of the clip, grown by 4 and kept 1
    pixel inside the picture (delogo's limit): where delogo repaints."""
    union = None
    for a in c["areas"]:
        if a is not None:
            union = a if union is None else union | a
    ys, xs = np.nonzero(union)
    y_off = c["band"][0]
    return (max(1, xs.min() - 4), max(1, y_off + ys.min() - 4), min(c["w"] - 2, xs.max() + 5),
            min(c["h"] - 2, y_off + ys.max() + 5))


