"""Shared helpers of the page's tests: the server (python3 -m glyphwipe.ui) run
as a user runs it, in a process of its own on a free port, and requests to
it with any Host header."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading

import _support as S

PYTHON_DIR = os.path.join(S.SOURCE, "python")
SUBTITLE = [("Hello there", 20, 130, 24)]  # for a 320x180 picture, in its lowest third


class Server:
    """python3 -m glyphwipe.ui --no-browser --port 0 on a root folder."""

    def __init__(self, root, *extra):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHON_DIR, env.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "glyphwipe.ui", "--no-browser", "--port", "0", "--root", root,
             "--models", S.MODELS, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        m = re.search(r"at (http://127\.0\.0\.1:(\d+)/)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("the server did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url, self.port = m.group(1), int(m.group(2))
        self.errors = []
        threading.Thread(target=self._drain, daemon=True).start()
        page = self.request("GET", "/")[2].decode()
        self.token = re.search(r'name="glyphwipe-token" content="([^"]+)"', page).group(1)

    def _drain(self):
        for line in self.proc.stderr:
            self.errors.append(line)

    def stop(self):
        """Ends the server as Ctrl-C does; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def request(self, method, path, body=None, host=None, token=None, headers=None):
        """(status, headers, body bytes); body: a dict (JSON) or bytes."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"Host": host or "127.0.0.1:%d" % self.port}
        if token:
            h["X-Glyphwipe-Token"] = token
        if isinstance(body, dict):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def api(self, method, path, body=None, **kw):
        """(status, decoded JSON) with the page's token on POSTs."""
        if method == "POST" and "token" not in kw:
            kw["token"] = self.token
        status, _, data = self.request(method, path, body, **kw)
        return status, json.loads(data or b"null")


def make_root(testcase, clip_seconds=1.0, long_seconds=0):
    """A root folder with clips/short.mp4 (320x180, subtitle at the bottom),
    clips/long.mp4 when long_seconds, a picture, and a picture and a folder
    outside the root with links to them from inside."""
    base = S.temp_dir(testcase)
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "clips"))
    S.make_clip(os.path.join(root, "clips", "short.mp4"), 320, 180, clip_seconds, SUBTITLE, fps=10, audio=False)
    if long_seconds:
        S.make_clip(os.path.join(root, "clips", "long.mp4"), 320, 180, long_seconds, SUBTITLE, fps=25,
                    audio=False)
    S.make_image(os.path.join(root, "still.png"), 320, 180, SUBTITLE)
    S.make_image(os.path.join(base, "secret.png"), 64, 64, [])
    os.symlink(os.path.join(base, "secret.png"), os.path.join(root, "link-out.png"))
    os.symlink(base, os.path.join(root, "dir-out"))
    return root
