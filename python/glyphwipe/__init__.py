"""Python binding of orvantix-glyphwipe: removes burned-in text from images and videos.

A thin ctypes layer over the shared library's C API. The library holds one
engine per process and runs one operation at a time::

    import glyphwipe

    with glyphwipe.Engine("models") as gw:          # or glyphwipe.init("models")
        gw.set_option("threshold", 0.4)
        print(gw.detect("frame.png"))               # [{'x': 12, 'y': 340, ...}]
        gw.clean_image("frame.png", "clean.png")
        gw.clean_video("in.mp4", "out.mp4", band=(75, 100),
                       progress=lambda pct: print(pct, "%"))
        gw.subtitles("in.mp4", "lines.srt", band=(75, 100))   # or read_subtitles()

Failures raise GlyphwipeError with a readable message (the library's own
text is kept in e.library_text); a cancelled video raises GlyphwipeCancelled
(a subclass). One call runs at a time: a call from
another thread waits for the running one; a call from inside a progress or
cancel callback (the same thread) raises GlyphwipeError at once, except
progress(), cancel(), last_error() and regions_left_out().

The library is found through the GLYPHWIPE_LIB environment variable, else in
the installation this package belongs to (cmake --install), else in the
repository's build (build/ beside python/, for the package used from its
source tree), else under the interpreter's prefix and by the system's library
search. `python3 -m glyphwipe ARGS` runs the glyphwipe tool's commands.
"""

import ctypes
import json
import os
import threading

from glyphwipe import _locate
from glyphwipe._messages import readable as _readable
from glyphwipe._signals import EndingSignal as _EndingSignal, cancel_requested as _cancel_requested
from glyphwipe._signals import ending_signals_stop_the_run as _ending_signals_stop_the_run

__all__ = [
    "GlyphwipeError", "GlyphwipeCancelled", "Engine",
    "init", "cleanup", "set_option", "last_error", "progress", "cancel", "regions_left_out",
    "detect", "clean_image", "clean_video", "subtitles", "read_subtitles", "library_path",
]

__version__ = "0.1.0"  # the library's and the tool's version


class GlyphwipeError(RuntimeError):
    """A library call failed: str(e) and e.message say why in plain words;
    e.library_text is the library's own text (glyphwipe_last_error)."""

    def __init__(self, message, result=-1, library_text=None):
        super().__init__(message)
        self.message = message
        self.result = result
        self.library_text = message if library_text is None else library_text


def _error(text, result=-1, cls=GlyphwipeError):
    return cls(_readable(text), result, text)


class GlyphwipeCancelled(GlyphwipeError):
    """A video run stopped because it was cancelled."""


def _find_library():
    found = _locate.library()
    if found:
        return found
    raise GlyphwipeError(
        "cannot find %s: install the library (cmake --install), build the project "
        "(scripts/test.sh or cmake) or set GLYPHWIPE_LIB to the library's path" % _locate.LIB_NAME)


_lib = None
_lib_path = None
_lib_lock = threading.Lock()
# One operation at a time: the library's engine is global. Re-entrant, so
# that a call made by a callback of the running call (same thread) is seen
# and refused instead of waiting for itself.
_call_lock = threading.RLock()
_running = []  # name of the call that holds _call_lock, while it runs


class _Call:
    """Holds _call_lock for one call; refuses a call from inside another."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        _call_lock.acquire()
        if _running:
            running = _running[-1]
            _call_lock.release()
            raise GlyphwipeError("busy: %s() is running; %s() cannot be called from its callbacks"
                                 % (running, self.name))
        _running.append(self.name)
        _worker_text.value = None
        return self

    def __exit__(self, *exc):
        _running.pop()
        _call_lock.release()
        return False


def _load():
    global _lib, _lib_path
    with _lib_lock:
        if _lib is None:
            path = _find_library()
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                raise GlyphwipeError("cannot load %s: %s" % (path, e)) from None
            c_str, c_int = ctypes.c_char_p, ctypes.c_int
            for name, res, args in (
                    ("glyphwipe_init", c_int, [c_str]),
                    ("glyphwipe_cleanup", None, []),
                    ("glyphwipe_set_option", c_int, [c_str, c_str]),
                    ("glyphwipe_last_error", c_str, []),
                    ("glyphwipe_progress", c_int, []),
                    ("glyphwipe_cancel", c_int, []),
                    ("glyphwipe_regions_left_out", c_int, []),
                    ("glyphwipe_detect", c_str, [c_str]),
                    ("glyphwipe_detect_backing", c_str, [c_str]),
                    ("glyphwipe_process_image", c_int, [c_str, c_str]),
                    ("glyphwipe_process_video", c_int, [c_str, c_str]),
                    ("glyphwipe_process_video_region", c_int, [c_str, c_str, c_int, c_int]),
                    ("glyphwipe_subtitles", c_int, [c_str, c_str, c_int, c_int])):
                fn = getattr(lib, name)
                fn.restype = res
                fn.argtypes = args
            _lib, _lib_path = lib, path
    return _lib


def library_path():
    """The path of the shared library in use (loads it if needed)."""
    _load()
    return _lib_path


def _path(p):
    if p is None:
        raise TypeError("a path is required")
    b = os.fsencode(p)
    if b"\0" in b:
        raise ValueError("embedded null byte in path %r" % (p,))
    return b


def _text(v, what):
    b = str(v).encode()
    if b"\0" in b:
        raise ValueError("embedded null byte in %s %r" % (what, v))
    return b


_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1


def _c_int(v, what):
    """v as an int that a C int holds exactly (ctypes would wrap it)."""
    if isinstance(v, bool):
        raise TypeError("%s must be a number" % what)
    n = int(v)
    if not _INT_MIN <= n <= _INT_MAX:
        raise OverflowError("%s %d does not fit a C int" % (what, n))
    return n


def _option_value(value):
    """The option's text: floats in plain decimal notation (the library
    would read an exponent too; the text stays readable in its errors)."""
    if isinstance(value, bool):
        raise TypeError("option values are numbers or strings")
    if isinstance(value, float) and value == value and abs(value) != float("inf") and "e" in repr(value):
        text = "%.40f" % value
        return _text(text.rstrip("0").rstrip(".") or "0", "option value")
    return _text(value, "option value")


# The library keeps an error text per thread; clean_video runs its call on a
# worker thread and leaves that thread's text here for its caller's thread.
_worker_text = threading.local()


def last_error():
    """The error text of this thread's last call, or "no error"."""
    text = getattr(_worker_text, "value", None)
    if text is not None:
        return text
    return _load().glyphwipe_last_error().decode("utf-8", "replace")


def _check(result, text=None):
    """Raises for a failed call; text: its error text when the call ran on
    another thread (every thread reads its own)."""
    if result != 0 and text is None:
        text = last_error()
    if result == -2:
        raise _error(text, result, GlyphwipeCancelled)
    if result != 0:
        raise _error(text, result)


# The library's option "preset" holds the settings that measured best: "best"
# for photographs with burned-in text, "best-video" for videos (repainted from
# what other pictures of a window saw); the glyphwipe tool uses the same.
# init(plain=True) keeps the library's own defaults.
# Whether init() chose the measured settings, and the options set_option has
# set since (name -> value text, in the order set; set again after a preset).
# Whether the engine is up (init() succeeded, no cleanup() since).
_tuned = {"best": False, "chosen": {}, "up": False}


def init(model_dir=None, plain=False):
    """Loads the two models from model_dir (default: $GLYPHWIPE_MODELS, else
    the installed models, else the repository's models/) and sets the options of the library's
    preset "best" (videos: "best-video"), or keeps its own defaults with plain=True."""
    if model_dir is None:
        model_dir = _locate.models()
    lib = _load()
    path = _path(model_dir)
    with _Call("init"):
        _tuned["best"], _tuned["chosen"], _tuned["up"] = False, {}, False
        _check(lib.glyphwipe_init(path))
        _tuned["up"] = True
        if not plain:
            _check(lib.glyphwipe_set_option(b"preset", b"best"))
        _tuned["best"] = not plain


def cleanup():
    """Releases the models; safe in any state (but not from a callback of a
    running call)."""
    lib = _load()
    with _Call("cleanup"):
        lib.glyphwipe_cleanup()
        _tuned["up"] = False


def set_option(name, value):
    """Sets "threshold" (0 < x < 1), "inpaint_radius" (0..128), "unclip"
    (0..4), "mask" ("boxes"/"glyphs"), "backing" ("on"/"off"), "texture" ("off"/"patch"), "detect_scale" (0..1), "temporal"
    (0, or a window of 2..32 pictures for videos), "temporal_memory" (the
    window's budget in MB; 0: half of what the process can still have),
    "events" (0, or subtitle events with the detector at least every 1..64
    pictures; for videos, ahead of "temporal"), "preset" ("plain"/"best"/"best-video": several of these at once), "log"
    ("errors"/"none"/"ffmpeg": FFmpeg's messages about a video's files too) or
    "device" ("cpu"/"cuda"). Call after init(), which resets the options:
    before it, GlyphwipeError is raised (the value would be lost)."""
    text = _option_value(value)
    name_text = _text(name, "option name")
    lib = _load()
    with _Call("set_option"):
        if not _tuned["up"]:
            raise GlyphwipeError("set_option(%r) before init(): init() sets every option, call it first" % name)
        _check(lib.glyphwipe_set_option(name_text, text))
        if name == "preset":  # replaces the single values chosen before it
            _tuned["chosen"].clear()
        _tuned["chosen"][name_text] = text


def _video_options(lib, video):
    """The options of a video run (video=True) or back to the image ones."""
    if not _tuned["best"]:
        return
    _check(lib.glyphwipe_set_option(b"preset", b"best-video" if video else b"best"))
    chosen = _tuned["chosen"]
    if video and b"temporal" in chosen and b"events" not in chosen:
        # A window of pictures asked for alone: the window, not events, and
        # no texture (it is rebuilt once per event, not per picture).
        _check(lib.glyphwipe_set_option(b"events", b"0"))
        _check(lib.glyphwipe_set_option(b"texture", b"off"))
    for name, text in chosen.items():
        _check(lib.glyphwipe_set_option(name, text))


def progress():
    """Percent done of the current or last video run (any thread)."""
    return _load().glyphwipe_progress()


def cancel():
    """Asks the running call to stop (any thread); it also stops a model run
    in progress."""
    _load().glyphwipe_cancel()


def regions_left_out():
    """Text regions the current or last call found but did not repaint (at
    most 12 are repainted per picture), summed over a video's pictures."""
    return _load().glyphwipe_regions_left_out()


def detect(path):
    """The text boxes in an image file: a list of dicts with the keys
    x, y, w, h (pixels) and conf (0..1)."""
    return _json_report("detect", path)


def detect_backing(path):
    """The backing boxes behind the text of an image file: a list of dicts
    with x, y, w, h, radius, opaque, opacity and colour (per channel R, G, B)
    and lines (indexes into detect()'s list)."""
    return _json_report("detect_backing", path)


def _json_report(name, path):
    """Calls glyphwipe_NAME on an image file and reads the JSON it returns."""
    lib = _load()
    src = _path(path)
    with _Call(name):
        report = getattr(lib, "glyphwipe_" + name)(src)
        if report is None:
            raise _error(last_error())
        text = report.decode("ascii")  # copied now: the buffer belongs to the library
    return json.loads(text)


def clean_image(in_path, out_path):
    """Cleans an image file; out_path's extension picks the format
    (.png, .bmp, .tga, anything else JPEG)."""
    lib = _load()
    src, dst = _path(in_path), _path(out_path)
    with _Call("clean_image"):
        _check(lib.glyphwipe_process_image(src, dst))


def clean_video(in_path, out_path, band=None, progress=None, cancel=None, poll_interval=0.1):
    """Cleans a video into an MP4 (H.264, first audio track copied).

    band: (top, bottom) in percent of the frame height; only text reaching
    into that band of rows is repainted. progress: called with the percent
    (0..100) whenever it changes, on the calling thread. cancel: a
    threading.Event or a callable returning True to stop the run, which then
    raises GlyphwipeCancelled. Ctrl-C (KeyboardInterrupt) also cancels the run
    before it propagates. With set_option("subtitle_track", "eng") the MP4
    also gets the input's subtitle lines as a switchable track.

    The library call runs on a worker thread (ctypes releases the GIL during
    it) while this thread polls progress and the cancel request. The callbacks
    may call progress(), cancel() and last_error(); any other call of this
    module from them raises GlyphwipeError.
    """
    lib = _load()
    src, dst = _path(in_path), _path(out_path)
    if band is not None:
        top, bottom = (_c_int(v, "band") for v in band)

    def call():
        if band is None:
            return lib.glyphwipe_process_video(src, dst)
        return lib.glyphwipe_process_video_region(src, dst, top, bottom)
    _polled(lib, "clean_video", call, progress, cancel, poll_interval, video=True)


def subtitles(in_path, out_path, band=None, progress=None, cancel=None, poll_interval=0.1):
    """Reads the subtitle lines of a video into out_path: SubRip (.srt),
    WebVTT (.vtt) or JSON cues with their lines' boxes (.json). Reading only;
    needs ch_PP-OCRv4_rec_infer.onnx and ppocr_keys_v1.txt in the model
    folder. band: (top, bottom) in percent: only lines whose middle lies in
    it. progress, cancel: as for clean_video."""
    lib = _load()
    src, dst = _path(in_path), _path(out_path)
    top, bottom = (0, 0) if band is None else (_c_int(v, "band") for v in band)
    _polled(lib, "subtitles", lambda: lib.glyphwipe_subtitles(src, dst, top, bottom), progress, cancel,
            poll_interval, video=False)


def read_subtitles(in_path, band=None, progress=None, cancel=None):
    """The subtitle cues of a video as a list of dicts: start and end
    (seconds), first_picture and end_picture, text (lines joined by a
    newline) and lines (each with its text and box x, y, w, h)."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="glyphwipe-") as d:
        out = os.path.join(d, "cues.json")
        subtitles(in_path, out, band=band, progress=progress, cancel=cancel)
        with open(out, encoding="utf-8") as f:
            return json.load(f)


def _polled(lib, name, call, progress, cancel, poll_interval, video):
    """Runs call() (a library call) on a worker thread while this thread
    polls progress and the cancel request; raises on its failure."""
    result = []
    # Set by the worker when the library call has returned. Thread.is_alive()
    # is not used: after a join() interrupted by Ctrl-C it can report a
    # running thread as stopped.
    finished = threading.Event()

    def work():
        try:
            result.append(call())
            result.append(last_error())  # this thread's own text
        except BaseException as e:  # pragma: no cover - ctypes conversion errors
            result.append(e)
        finally:
            finished.set()

    with _Call(name), _ending_signals_stop_the_run():
        if video:
            _video_options(lib, True)
        worker = threading.Thread(target=work, name="glyphwipe-" + name, daemon=True)
        last = None
        started = False
        try:
            worker.start()
            started = True
            while True:
                done = finished.wait(poll_interval)
                if _cancel_requested(cancel):
                    lib.glyphwipe_cancel()
                if progress is not None:
                    pct = lib.glyphwipe_progress()
                    if pct != last:
                        last = pct
                        progress(pct)
                if done:
                    break
        except BaseException:
            # Stop the run before letting the exception (e.g. Ctrl-C) through:
            # the library must not be left running under a departed caller.
            # The request is repeated since a run that is just starting
            # forgets earlier ones; a second Ctrl-C does not cut the wait short.
            while started and not finished.is_set():
                try:
                    lib.glyphwipe_cancel()
                    finished.wait(0.05)
                except (KeyboardInterrupt, _EndingSignal):
                    pass
            raise
        finally:
            if video and (finished.is_set() or not started):
                _video_options(lib, False)
            if len(result) > 1:
                _worker_text.value = result[1]
        worker.join()
        r = result[0]
        if isinstance(r, BaseException):
            raise r
        _check(r, result[1])


class Engine:
    """The library's engine as a context manager: init() on entry, cleanup()
    on exit. The methods are the module's functions."""

    def __init__(self, model_dir=None, plain=False, **options):
        self.model_dir = model_dir
        self.plain = plain
        self.options = options

    def __enter__(self):
        init(self.model_dir, plain=self.plain)
        try:
            for k, v in self.options.items():
                set_option(k, v)
        except BaseException:
            cleanup()
            raise
        return self

    def __exit__(self, *exc):
        cleanup()
        return False

    set_option = staticmethod(set_option)
    detect = staticmethod(detect)
    clean_image = staticmethod(clean_image)
    clean_video = staticmethod(clean_video)
    subtitles = staticmethod(subtitles)
    read_subtitles = staticmethod(read_subtitles)
    progress = staticmethod(progress)
    cancel = staticmethod(cancel)
    regions_left_out = staticmethod(regions_left_out)
    last_error = staticmethod(last_error)
