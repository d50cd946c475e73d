"""The page's one cleaning job at a time: an image, a video (through the
binding, holding the engine for the whole run) or a folder (through
python3 -m glyphwipe.batch in a process of its own), with its progress and
its cancellation.

The output is written under a hidden temporary name beside it and renamed
only when complete; a failed or cancelled job leaves nothing behind.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid

import glyphwipe
from glyphwipe.ui import subtitles
from glyphwipe.ui.checks import UserError


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class Job:
    """One run: what it cleans, where to, and how far it got."""

    def __init__(self, kind, src, out, names):
        self.kind, self.src, self.out = kind, src, out
        self.input_name, self.output_name = names
        self.state = "running"  # then done, failed or cancelled
        self.percent = 0.0
        self.started = time.monotonic()
        self.ended = None
        self.error = None
        self.note = None
        self.cues = None
        self.cancel = threading.Event()
        self.proc = None

    def status(self):
        now = self.ended or time.monotonic()
        elapsed = now - self.started
        remaining = None
        if self.state == "running" and self.percent >= 1:
            remaining = elapsed * (100 - self.percent) / self.percent
        return {"state": self.state, "kind": self.kind, "input": self.input_name, "output": self.output_name,
                "percent": round(self.percent, 1), "elapsed": round(elapsed, 1),
                "remaining": None if remaining is None else round(remaining, 1),
                "error": self.error, "note": self.note, "subtitles": self.cues}


class Jobs:
    """Starts, follows and cancels the page's job; one at a time."""

    def __init__(self, engine):
        self.engine = engine
        self.lock = threading.Lock()
        self.job = None

    def busy(self):
        job = self.job
        return job is not None and job.state == "running"

    def busy_error(self):
        job = self.job
        return UserError("busy: %s is being cleaned (%d %%); wait for it to finish or cancel it"
                         % (job.input_name, job.percent), 409)

    def start(self, kind, src, out, names, band, settings, replace):
        with self.lock:
            if self.busy():
                raise self.busy_error()
            if kind != "folder" and os.path.exists(out) and not replace:
                raise UserError("%s already exists: choose another output name or tick \"Replace\"" % names[1], 409)
            job = Job(kind, src, out, names)
            self.job = job
        threading.Thread(target=self._run, args=(job, band, settings), name="glyphwipe-ui-job",
                         daemon=True).start()
        return job.status()

    def cancel(self):
        job = self.job
        if job is None or job.state != "running":
            raise UserError("nothing is running to cancel", 409)
        job.cancel.set()
        if job.kind == "image":
            glyphwipe.cancel()  # stops the model run in progress
        if job.proc is not None:
            try:
                job.proc.send_signal(signal.SIGINT)  # the runner stops its work and cleans up
            except OSError:
                pass
        return job.status()

    def status(self):
        job = self.job
        return {"state": "idle"} if job is None else job.status()

    def _run(self, job, band, settings):
        try:
            if job.kind == "folder":
                self._folder(job, band, settings)
            else:
                self._file(job, band, settings)
            job.percent = 100.0
            job.state = "done"
        except glyphwipe.GlyphwipeCancelled:
            job.state = "cancelled"
        except glyphwipe.GlyphwipeError as e:
            job.error = "cleaning %s failed: %s" % (job.input_name, e)
            job.state = "failed"
        except UserError as e:
            job.error = e.message
            job.state = "cancelled" if job.cancel.is_set() else "failed"
        except Exception as e:  # shown to the user rather than lost in a thread
            job.error = "cleaning %s failed: %s" % (job.input_name, e)
            job.state = "failed"
        finally:
            job.ended = time.monotonic()

    def _file(self, job, band, settings):
        folder, base = os.path.split(job.out)
        tmp = os.path.join(folder, ".%s.%s.part%s" % (base, uuid.uuid4().hex[:8], os.path.splitext(base)[1]))
        try:
            with self.engine.lock:
                self.engine.setup(settings)
                if job.kind == "image":
                    glyphwipe.clean_image(job.src, tmp)
                else:
                    glyphwipe.clean_video(job.src, tmp, band=band, cancel=job.cancel,
                                          progress=lambda p: setattr(job, "percent", float(p)))
            if job.cancel.is_set():
                raise glyphwipe.GlyphwipeCancelled("cancelled", -2)
            os.replace(tmp, job.out)
        finally:
            _remove(tmp)
        if job.kind == "video" and subtitles.available():
            srt = os.path.splitext(job.out)[0] + ".srt"
            job.note = "reading the subtitles"
            try:
                with self.engine.lock:
                    job.cues = subtitles.extract(job.src, srt, band)
                job.note = "subtitles in %s" % os.path.basename(srt)
            except Exception as e:
                job.note = "the subtitles could not be read: %s" % e

    def _folder(self, job, band, settings):
        """python3 -m glyphwipe.batch SRC OUT with the settings it takes; its
        "[done/total]" lines give the progress."""
        args = [sys.executable, "-m", "glyphwipe.batch", job.src, job.out, "--models", self.engine.models]
        opts = settings[1]
        if "threshold" in opts:
            args += ["--threshold", repr(opts["threshold"])]
        if "inpaint_radius" in opts:
            args += ["--radius", str(opts["inpaint_radius"])]
        if band:
            args += ["--band", "%d:%d" % band]
        env = dict(os.environ)
        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(glyphwipe.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_parent, env.get("PYTHONPATH")) if p)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
        job.proc = proc
        last = []
        for line in proc.stderr:
            line = line.rstrip()
            m = re.match(r"\[\s*(\d+)/(\d+)\]", line)
            if m and int(m.group(2)):
                job.percent = 100.0 * int(m.group(1)) / int(m.group(2))
            if line.strip():
                last.append(line.strip())
                del last[:-3]
                job.note = line.strip()
        code = proc.wait()
        if job.cancel.is_set():
            raise glyphwipe.GlyphwipeCancelled("cancelled", -2)
        if code != 0:
            raise UserError("cleaning the folder %s failed: %s" % (job.input_name, " / ".join(last[-2:])))
        job.note = last[-1] if last else None  # the runner's summary
