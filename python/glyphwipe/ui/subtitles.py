"""The one place where the page meets subtitle reading, which the binding may
or may not offer. When glyphwipe has subtitles(video, out, band=None), which
writes the lines it reads from a video into out (SRT by the extension; the
library's glyphwipe_subtitles), a video job reads them into NAME.srt beside
its output and the page lists them; without it nothing here is used and the
page shows no subtitle section. Where the recognition model is missing, the
job says so and the cleaned video stays.
"""

import re

import glyphwipe

READER_NAMES = ("subtitles",)


def reader():
    """The binding's subtitle reader, or None when this build has none."""
    for name in READER_NAMES:
        fn = getattr(glyphwipe, name, None)
        if callable(fn):
            return fn
    return None


def available():
    return reader() is not None


def extract(video, out, band=None):
    """Reads the subtitles of video into the SRT file out; returns its cues."""
    reader()(video, out, band=band)
    with open(out, encoding="utf-8", errors="replace") as f:
        return parse_srt(f.read())


_TIME = r"(\d+:\d{2}:\d{2}[,.]\d{3})"
_CUE = re.compile(r"^\s*%s\s*-->\s*%s" % (_TIME, _TIME))


def parse_srt(text):
    """An SRT file's cues as [{"start", "end", "text"}] (times as written)."""
    cues = []
    for block in re.split(r"\r?\n\s*\r?\n", text.strip()):
        lines = block.splitlines()
        for i, line in enumerate(lines):
            m = _CUE.match(line)
            if m:
                cues.append({"start": m.group(1), "end": m.group(2), "text": "\n".join(lines[i + 1:])})
                break
    return cues
