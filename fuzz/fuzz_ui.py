#!/usr/bin/env python3
"""Random inputs for the checks behind the page's requests (glyphwipe.ui.checks):
paths against a folder tree with links in and out, Host headers, bands,
times, settings and upload names. A check either refuses with a UserError
(which the server answers as a sentence) or returns what the invariants
below allow; any other exception, or a path outside the root, is a failure.

    fuzz/fuzz_ui.py [SECONDS] [SEED]     default: 10 s, a random seed

Prints the seed and the number of cases; exit status 1 with the failing
input on the first failure.
"""

import ipaddress
import math
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))

from glyphwipe.ui import checks  # noqa: E402
from glyphwipe.ui.checks import UserError  # noqa: E402

PIECES = ["..", ".", "", "a", "b", "clip.mp4", "pic.png", "in", "out", "link-out", "link-in", "dir-out",
          ".hidden", "%2e%2e", "\0", "\\", "~", "é", "\u202e", " ", "a" * 300, "//", "x.MP4", "loop"]
HOST_PIECES = ["localhost", "127.0.0.1", "127.1.2.3", "[::1]", "::1", "0.0.0.0", "evil.example", ":", ":80",
               ":99999", "[", "]", ".", "LOCALHOST", "localhost.", "127.0.0.1.evil", "2130706433", " ", "\t",
               "0x7f.1", "[::ffff:127.0.0.1]", "ip6-localhost", "@", "%00"]
VALUES = [None, True, False, 0, 1, -1, 2, 50, 100, 101, 0.5, 1e308, -0.0, float("nan"), float("inf"), "",
          "1", "0x10", " 7 ", "1e3", "75:100", "0:0", "a:b", ":", [], [1], [0, 100], [50, 50], [99, 100],
          ["10", "20"], {}, "glyphs", "boxes", 2 ** 40, "-5", "\0"]
SETTING_NAMES = ["threshold", "radius", "unclip", "mask", "detect_scale", "temporal", "plain", "x", ""]


def make_tree(base):
    """root/ with files, a folder, links inside and out, and a loop."""
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "in", "a"))
    for f in ("clip.mp4", "pic.png", "in/pic.png", "in/a/clip.mp4", ".hidden"):
        open(os.path.join(root, f), "w").close()
    open(os.path.join(base, "secret.png"), "w").close()
    os.symlink(os.path.join(base, "secret.png"), os.path.join(root, "link-out"))
    os.symlink(base, os.path.join(root, "dir-out"))
    os.symlink(os.path.join(root, "in"), os.path.join(root, "link-in"))
    os.symlink("loop", os.path.join(root, "loop"))
    return os.path.realpath(root)


def inside(root, path):
    return path == root or path.startswith(root + os.sep)


def random_path(rng):
    return "/".join(rng.choice(PIECES) for _ in range(rng.randint(0, 5))) if rng.random() < 0.9 else \
        "".join(chr(rng.randint(0, 0x2000)) for _ in range(rng.randint(0, 20)))


def check_one(rng, root):
    rel = random_path(rng)
    try:
        p = checks.resolve(root, rel)
        assert inside(root, os.path.realpath(p)) and os.path.exists(p), ("resolve", rel, p)
        assert not any(c.startswith(".") for c in os.path.relpath(p, root).split(os.sep) if c != "."), rel
    except UserError as e:
        assert e.status in (400, 403, 404) and e.message, rel
    try:
        p = checks.output_path(root, rel)
        assert inside(root, os.path.realpath(os.path.dirname(p))) and not os.path.islink(p), ("output", rel, p)
        assert os.path.basename(p) and not os.path.basename(p).startswith("."), ("output", rel, p)
    except UserError as e:
        assert e.status in (400, 403) and e.message, rel

    host = "".join(rng.choice(HOST_PIECES) for _ in range(rng.randint(0, 3)))
    if checks.loopback_host(host):
        name = host.lower().strip()
        name = name[1:name.index("]")] if name.startswith("[") else name.rsplit(":", 1)[0] if name.count(":") == 1 \
            else name
        assert name in ("localhost", "localhost.", "ip6-localhost", "ip6-loopback") or \
            ipaddress.ip_address(name).is_loopback, ("host", host)

    value = rng.choice(VALUES) if rng.random() < 0.7 else [rng.choice(VALUES), rng.choice(VALUES)]
    try:
        band = checks.parse_band(value)
        assert band is None or (0 <= band[0] < band[1] <= 100 and all(type(v) is int for v in band)), value
    except UserError:
        pass
    try:
        t = checks.parse_time(rng.choice(VALUES), rng.choice([None, 5.0]))
        assert math.isfinite(t) and t >= 0, ("time", t)
    except UserError:
        pass
    settings = {rng.choice(SETTING_NAMES): rng.choice(VALUES) for _ in range(rng.randint(0, 4))}
    try:
        plain, opts = checks.parse_settings(settings if rng.random() < 0.95 else rng.choice(VALUES))
        assert isinstance(plain, bool)
        for k, v in opts.items():
            assert k in ("threshold", "inpaint_radius", "unclip", "mask", "detect_scale", "temporal"), k
            assert (v in ("boxes", "glyphs")) if k == "mask" else (not isinstance(v, bool) and math.isfinite(v)), \
                (settings, opts)
    except UserError:
        pass
    name = random_path(rng)
    try:
        n = checks.upload_name(name)
        assert n and "/" not in n and "\\" not in n and not n.startswith(".") and "\0" not in n, (name, n)
        assert checks.kind_by_name(n) in ("image", "video"), (name, n)
    except UserError:
        pass


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 10.0
    seed = int(argv[2]) if len(argv) > 2 else random.randrange(1 << 32)
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix="fuzz-ui-")
    cases = 0
    try:
        root = make_tree(base)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            check_one(rng, root)
            cases += 1
    except Exception as e:
        print("fuzz_ui: failure after %d cases (seed %d): %r" % (cases, seed, e))
        raise
    finally:
        shutil.rmtree(base, True)
    print("fuzz_ui: %d cases in %.0f s, seed %d, no failure" % (cases, seconds, seed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
