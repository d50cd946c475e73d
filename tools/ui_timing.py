#!/usr/bin/env python3
"""How quickly the page (python3 -m glyphwipe.ui) answers at 1080p, measured
in headless Chromium: from choosing a video to its first picture shown, to
the first preview (boxes and cleaned picture), and from moving the band to
the new preview. Prints a table (median and worst of --runs); takes a
screenshot of the page with --screenshot.

    tools/ui_timing.py [--runs N] [--seconds S] [--screenshot docs/ui.png]

Needs the library built (build/ or GLYPHWIPE_LIB), the models, chromium,
chromium-driver and python3-selenium. Times are wall-clock in the browser
(performance.now()), so they include the requests, ffmpeg and the engine.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python", "tests"))

import _support as S  # noqa: E402
import _ui_support as U  # noqa: E402
from test_ui_browser import MISSING, browser  # noqa: E402

# A subtitle at the bottom and a title at the top, which a band leaves alone.
LINES = [("The quick brown fox jumps over the lazy dog", 380, 930, 56), ("NEWS 24", 80, 70, 64)]

# Resolves with the time (ms) from the click on a file until the before
# picture has loaded, and until the cleaned picture has arrived.
CHOOSE = """
const [path, done] = [arguments[0], arguments[arguments.length - 1]];
const before = document.getElementById('before-img'), after = document.getElementById('after-img');
const t = {};
before.addEventListener('load', () => { t.picture = performance.now() - t0; }, {once: true});
new MutationObserver((m, obs) => {
  if (after.getAttribute('src')) { t.preview = performance.now() - t0; obs.disconnect(); }
}).observe(after, {attributes: true, attributeFilter: ['src']});
const t0 = performance.now();
document.querySelector('#file-list button[data-path="' + path + '"]').click();
const wait = () => (t.picture !== undefined && t.preview !== undefined) ? done(t) : setTimeout(wait, 5);
wait();
"""

# Moves the band by one key press and resolves with the time (ms) until the
# cleaned picture for the new band is shown.
BAND = """
const [key, done] = [arguments[0], arguments[arguments.length - 1]];
const after = document.getElementById('after-img');
const t0 = performance.now();
document.getElementById('band').dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
const band = '"band":[' + document.getElementById('band-top').value + ',' +
  document.getElementById('band-bottom').value + ']';
const wait = () => (after.dataset.settings || '').includes(band)
  ? done(performance.now() - t0) : setTimeout(wait, 5);
wait();
"""


def summary(values):
    return "%.2f s median, %.2f s worst" % (statistics.median(values) / 1000, max(values) / 1000)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=float, default=10, help="length of the 1080p clips")
    p.add_argument("--screenshot", metavar="PNG")
    args = p.parse_args(argv)
    if MISSING:
        print("ui_timing: %s is not installed" % MISSING, file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="ui-timing-") as base:
        root = os.path.join(base, "videos")
        os.mkdir(root)
        names = []
        for i in range(2):
            name = "clip%d.mp4" % i
            S.make_clip(os.path.join(root, name), 1920, 1080, args.seconds, LINES, fps=25, audio=True)
            names.append(name)
        server = U.Server(root)
        driver = browser()
        try:
            driver.set_script_timeout(60)
            driver.get(server.url)
            time.sleep(1)
            driver.execute_script("document.getElementById('band-on').click();")
            picture, first, band = [], [], []
            for run in range(args.runs):
                t = driver.execute_async_script(CHOOSE, names[run % 2])
                picture.append(t["picture"])
                first.append(t["preview"])
                for key in ("ArrowUp", "ArrowDown"):
                    band.append(driver.execute_async_script(BAND, key))
            print("| what (1920x1080, %d runs) | time | target |" % args.runs)
            print("|---|---|---|")
            print("| choosing a video -> its first picture shown | %s | 2 s |" % summary(picture))
            print("| choosing a video -> first preview (boxes, cleaned picture) | %s | |" % summary(first))
            print("| moving the band -> preview updated | %s | 3 s |" % summary(band))
            if args.screenshot:
                driver.set_window_size(1400, 880)
                driver.execute_script(
                    "const v = (id, x) => { const e = document.getElementById(id); e.value = x;"
                    " e.dispatchEvent(new Event(id === 'time' ? 'input' : 'change')); };"
                    "v('time', 1.2); v('band-top', 70);")
                time.sleep(4)
                driver.save_screenshot(args.screenshot)
        finally:
            driver.quit()
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
