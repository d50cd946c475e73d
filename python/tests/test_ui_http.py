"""The page's server over HTTP: it answers only requests that name a loopback
Host, takes state-changing requests only with the page's token, never lists,
serves or writes outside its root, caps uploads, and runs one job at a time."""

import os
import sys
import time
import unittest
import urllib.parse

import _support as S
import _ui_support as U

try:
    import tornado  # noqa: F401  (setup.sh installs it with python3-distributed)
except ImportError:
    tornado = None


@unittest.skipIf(tornado is None, "python3-tornado is not installed (scripts/setup.sh installs it)")
class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = U.make_root(cls, clip_seconds=1.0, long_seconds=20)
        cls.server = U.Server(cls.root, "--upload-limit", "1")
        cls.addClassCleanup(cls.server.stop)

    def files(self):
        out = []
        for d, _, fs in os.walk(self.root):
            out += [os.path.relpath(os.path.join(d, f), self.root) for f in fs]
        return sorted(out)

    def test_listens_on_loopback_only(self):
        port = "%04X" % self.server.port
        with open("/proc/net/tcp") as f:
            listening = [ln.split()[1] for ln in f.readlines()[1:] if ln.split()[3] == "0A"]
        ours = [a for a in listening if a.endswith(":" + port)]
        self.assertEqual(ours, ["0100007F:" + port])

    def test_host_must_be_loopback(self):
        port = self.server.port
        for host, ok in (("127.0.0.1:%d" % port, True), ("localhost:%d" % port, True), ("localhost", True),
                         ("[::1]:%d" % port, True), ("127.8.9.10", True), ("LOCALHOST:%d" % port, True),
                         ("evil.example:%d" % port, False), ("127.0.0.1.evil.example", False),
                         ("localhost.evil.example", False), ("192.168.1.5:%d" % port, False),
                         ("0.0.0.0:%d" % port, False), ("[::1]x", False), ("localhost:80:81", False)):
            for method, path, body in (("GET", "/", None), ("GET", "/api/list?dir=", None),
                                       ("GET", "/files/still.png", None), ("POST", "/api/cancel", {})):
                with self.subTest(host=host, path=path):
                    status, _, data = self.server.request(method, path, body, host=host, token=self.server.token)
                    if ok:
                        self.assertIn(status, (200, 409), data)  # cancel with nothing running: 409
                    else:
                        self.assertEqual(status, 403, data)
                        self.assertIn(b"127.0.0.1 or localhost", data)

    def test_state_changing_requests_need_the_token(self):
        for token in (None, "", "wrong", self.server.token[:-1]):
            for path, body in (("/api/clean", {"path": "still.png", "output": "x.png"}), ("/api/cancel", {}),
                               ("/api/preview", {"path": "still.png"}), ("/api/upload?name=a.png", b"x")):
                with self.subTest(token=token, path=path):
                    status, data = self.server.api("POST", path, body, token=token)
                    self.assertEqual(status, 403)
                    self.assertIn("reload the page", data["error"])
        self.assertNotIn("x.png", self.files())

    def test_nothing_outside_the_root_is_listed_or_served(self):
        status, data = self.server.api("GET", "/api/list?dir=")
        self.assertEqual(status, 200)
        names = {e["name"] for e in data["entries"]}
        self.assertEqual(names, {"clips", "still.png"})  # the links out are not listed
        bad = ["..", "../", "clips/../..", "/etc", "dir-out", "dir-out/secret.png", "link-out.png", ".hidden",
               "clips/../../secret.png", "still.png\0x"]
        for rel in bad:
            q = urllib.parse.quote(rel)
            for path in ("/api/list?dir=" + q, "/api/info?path=" + q, "/api/frame?path=" + q, "/files/" + q):
                with self.subTest(path=path):
                    status, _, body = self.server.request("GET", path)
                    self.assertIn(status, (400, 403, 404), body)
                    self.assertNotIn(b"\x89PNG", body)
        status, _, body = self.server.request("GET", "/files/still.png")
        self.assertEqual((status, body[:4]), (200, b"\x89PNG"))
        status, _, body = self.server.request("GET", "/files/%2e%2e/secret.png")
        self.assertIn(status, (403, 404))

    def test_nothing_is_written_outside_the_root(self):
        before = self.files()
        for output in ("../out.png", "/tmp/out.png", "dir-out/out.png", "link-out.png", "clips/../../out.png",
                       "missing/out.png", ".out.png", "", "still.png", "clips"):
            with self.subTest(output=output):
                status, data = self.server.api("POST", "/api/clean", {"path": "still.png", "output": output,
                                                                      "replace": True})
                self.assertIn(status, (400, 403), data)
                self.assertTrue(data["error"].strip(), data)
        time.sleep(0.2)
        self.assertEqual(self.files(), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.root), "out.png")))

    def test_bad_parameters_are_refused_with_a_sentence(self):
        for body in ({"path": "clips/short.mp4", "band": [80, 20]}, {"path": "clips/short.mp4", "band": "a:b"},
                     {"path": "clips/short.mp4", "band": [0, 101]}, {"path": "clips/short.mp4", "t": -1},
                     {"path": "clips/short.mp4", "t": "nan"}, {"path": "clips/short.mp4", "settings": {"x": 1}},
                     {"path": "clips/short.mp4", "settings": {"threshold": 1}},
                     {"path": "clips/short.mp4", "settings": {"radius": 0.5}},
                     {"path": "clips/short.mp4", "settings": {"mask": "dots"}},
                     {"path": "clips/short.mp4", "settings": {"temporal": 1}}, {"path": None}, {"path": 3}):
            with self.subTest(body=body):
                status, data = self.server.api("POST", "/api/preview", body)
                self.assertEqual(status, 400, data)
                self.assertRegex(data["error"], r"^[a-z].{10,}")
        status, _, data = self.server.request("POST", "/api/preview", b"{not json", token=self.server.token)
        self.assertEqual(status, 400)
        try:  # a body over the cap for requests is not read (the server may close the connection)
            status = self.server.request("POST", "/api/preview", b"{" + b" " * 2000000 + b"}",
                                         token=self.server.token)[0]
        except (ConnectionError, OSError):
            status = 400
        self.assertEqual(status, 400)

    def test_upload_size_cap_and_names(self):
        png = S.read_file(os.path.join(self.root, "still.png"))
        status, data = self.server.api("POST", "/api/upload?name=" + urllib.parse.quote("../../up.png"), png)
        self.assertEqual(status, 200, data)
        self.assertEqual(data["path"], "uploads/up.png")
        status, data = self.server.api("POST", "/api/upload?name=up.png", png)
        self.assertEqual(data["path"], "uploads/up-2.png")
        status, data = self.server.api("POST", "/api/upload?name=big.mp4", b"\0" * 1000001)
        self.assertEqual(status, 413, data)
        self.assertIn("upload limit of 1 MB", data["error"])
        status, data = self.server.api("POST", "/api/upload?name=notes.txt", b"hello")
        self.assertEqual(status, 415, data)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "uploads"))), ["up-2.png", "up.png"])

    def test_one_job_at_a_time(self):
        status, job = self.server.api("POST", "/api/clean", {"path": "clips/long.mp4", "output": "clips/l.mp4"})
        self.assertEqual((status, job["state"]), (200, "running"), job)
        for path, body in (("/api/clean", {"path": "still.png", "output": "s.png"}),
                           ("/api/preview", {"path": "still.png"})):
            status, data = self.server.api("POST", path, body)
            self.assertEqual(status, 409, data)
            self.assertTrue(data["error"].startswith("busy: clips/long.mp4 is being cleaned"), data)
        status, data = self.server.api("POST", "/api/cancel", {})
        self.assertEqual(status, 200, data)
        deadline = time.monotonic() + 30
        while data["state"] == "running" and time.monotonic() < deadline:
            time.sleep(0.1)
            data = self.server.api("GET", "/api/job")[1]
        self.assertEqual(data["state"], "cancelled")
        self.assertNotIn("clips/l.mp4", self.files())
        self.assertFalse([f for f in self.files() if os.path.basename(f).startswith(".")])


class SubtitleHook(unittest.TestCase):
    """A video job lists the subtitles when the binding has a reader, and
    only then."""

    def test_cues_listed_when_the_binding_reads_them(self):
        import glyphwipe
        from glyphwipe.ui import jobs, pictures, subtitles
        root = U.make_root(self, clip_seconds=0.4)
        srt = "1\n00:00:00,000 --> 00:00:00,400\nHello there\n\n2\n00:00:01,000 --> 00:00:02,500\nTwo\nlines\n"

        def reader(video, out, band=None):
            self.assertEqual((video, band), (os.path.join(root, "clips", "short.mp4"), (70, 100)))
            S.write_file(out, srt)

        real = glyphwipe.subtitles
        self.addCleanup(setattr, glyphwipe, "subtitles", real)
        for name, fn in ((None, None), ("subtitles", reader)):
            with self.subTest(reader=name):
                setattr(glyphwipe, "subtitles", fn)
                self.assertEqual(subtitles.available(), name is not None)
                runner = jobs.Jobs(pictures.Engine(S.MODELS))
                out = os.path.join(root, "clips", "out-%s.mp4" % name)
                runner.start("video", os.path.join(root, "clips", "short.mp4"), out, ("in", "out"), (70, 100),
                             (True, {}), False)  # plain: the quickest run
                while runner.busy():
                    time.sleep(0.05)
                status = runner.status()
                self.assertEqual(status["state"], "done", status)
                if name:
                    self.assertEqual(status["subtitles"], [
                        {"start": "00:00:00,000", "end": "00:00:00,400", "text": "Hello there"},
                        {"start": "00:00:01,000", "end": "00:00:02,500", "text": "Two\nlines"}])
                    self.assertTrue(os.path.exists(os.path.join(root, "clips", "out-%s.srt" % name)))
                else:
                    self.assertIsNone(status["subtitles"])


class RequestChecks(unittest.TestCase):
    def test_random_requests_keep_the_rules(self):
        """fuzz/fuzz_ui.py for a second with a fixed seed (scripts/fuzz.sh runs it longer)."""
        sys.path.insert(0, os.path.join(S.SOURCE, "fuzz"))
        try:
            import fuzz_ui
        finally:
            sys.path.pop(0)
        self.assertEqual(fuzz_ui.main(["fuzz_ui", "1", "20261213"]), 0)


if __name__ == "__main__":
    unittest.main()
