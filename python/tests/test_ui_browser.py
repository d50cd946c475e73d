"""The page in a real browser (headless Chromium driven by Selenium): pick a
clip, move the band and see the preview change, run a clean to 100 % and play
the result, cancel a run, and refuse a path outside the root."""

import os
import shutil
import time
import unittest

import _ui_support as U

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
MISSING = ("python3-selenium" if webdriver is None else "chromium" if not CHROMIUM
           else "chromium-driver" if not DRIVER else None)


def browser():
    """Headless Chromium. The sanitizer runtime some test runs preload for the
    library is kept away from the browser."""
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1000", "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(a)
    options.binary_location = CHROMIUM
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}
    return webdriver.Chrome(service=Service(DRIVER, env=env), options=options)


@unittest.skipIf(MISSING, "%s is not installed (scripts/setup.sh installs it)" % MISSING)
class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = U.make_root(cls, clip_seconds=0.6, long_seconds=20)
        cls.server = U.Server(cls.root)
        cls.addClassCleanup(cls.server.stop)
        cls.driver = browser()
        cls.addClassCleanup(cls.driver.quit)

    def setUp(self):
        self.driver.get(self.server.url)
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, '#file-list button[data-path="clips"]'))

    def wait_for(self, cond, timeout=30, message=""):
        return WebDriverWait(self.driver, timeout, 0.05).until(cond, message)

    def el(self, id_):
        return self.driver.find_element(By.ID, id_)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def pick(self, path):
        folder = path.rpartition("/")[0]
        if folder:
            self.driver.find_element(By.CSS_SELECTOR, '#file-list button[data-path="%s"]' % folder).click()
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, '#file-list button[data-path="%s"]' % path))
        self.driver.find_element(By.CSS_SELECTOR, '#file-list button[data-path="%s"]' % path).click()
        self.wait_for(lambda d: self.js("const i = arguments[0]; return i.complete && i.naturalWidth > 0;",
                                        self.el("before-img")), message="the first picture did not show")

    def after(self, band=None):
        """The cleaned picture once the preview for this band (None: the whole
        picture) is shown."""
        want = '"band":%s' % ("null" if band is None else "[%d,%d]" % band)
        img = self.el("after-img")
        self.wait_for(lambda d: want in (img.get_attribute("data-settings") or ""),
                      message="no preview for the band %s" % (band,))
        return img.get_attribute("src")

    def error(self):
        self.wait_for(lambda d: self.el("error").is_displayed(), message="no error shown")
        return self.el("error").text

    def test_band_moves_and_preview_follows(self):
        self.pick("clips/short.mp4")
        whole = self.after()  # no band: the subtitle is repainted
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#overlay rect.in")), 1)
        self.el("band-on").click()  # 75..100 %: the subtitle reaches into it
        band = self.el("band")
        # Drag the band to the top of the picture: the subtitle is left alone.
        box = self.el("before-box")
        ActionChains(self.driver).click_and_hold(band).move_by_offset(0, -box.size["height"]).release().perform()
        self.wait_for(lambda d: self.el("band-top").get_attribute("value") == "0")
        self.assertEqual(self.el("band-bottom").get_attribute("value"), "25")
        self.wait_for(lambda d: self.driver.find_elements(By.CSS_SELECTOR, "#overlay rect.out"))
        top = self.after((0, 25))
        self.assertNotEqual(top, whole)
        # Back down with the keyboard: the same picture as without a band.
        band.send_keys(*([Keys.ARROW_DOWN] * 75))
        self.assertEqual(self.el("band-top").get_attribute("value"), "75")
        self.assertEqual(self.after((75, 100)), whole)
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#overlay rect.in")), 1)

    def test_clean_to_the_end_and_play(self):
        self.pick("clips/short.mp4")
        out = self.el("output-name")
        self.assertEqual(out.get_attribute("value"), "clips/short.clean.mp4")
        self.el("clean-btn").click()
        self.wait_for(lambda d: self.el("progress-text").text.startswith("Done"), 120,
                      "the clean did not finish: %s" % self.el("progress-text").text)
        self.assertEqual(self.el("progress").get_attribute("value"), "100")
        self.assertTrue(os.path.getsize(os.path.join(self.root, "clips", "short.clean.mp4")) > 0)
        video = self.el("result-video")
        self.assertTrue(video.is_displayed())
        self.wait_for(lambda d: self.js("return arguments[0].readyState >= 1 || arguments[0].error !== null;", video))
        self.assertIsNone(self.js("return arguments[0].error && arguments[0].error.code;", video))
        # Again into the same name: refused until Replace is ticked.
        self.el("clean-btn").click()
        self.assertIn("already exists", self.error())

    def test_cancel_a_run(self):
        self.pick("clips/long.mp4")
        self.el("clean-btn").click()
        self.wait_for(lambda d: self.el("cancel-btn").is_enabled())
        self.assertIn("Busy", self.el("status").text)
        self.wait_for(lambda d: "elapsed" in self.el("progress-text").text)
        self.el("cancel-btn").click()
        self.wait_for(lambda d: self.el("progress-text").text.startswith("Cancelled"), 60)
        self.assertEqual(self.el("status").text, "Ready")
        self.assertFalse(os.path.exists(os.path.join(self.root, "clips", "long.clean.mp4")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "clips"))),
                         sorted(f for f in os.listdir(os.path.join(self.root, "clips")) if not f.startswith(".")))

    def test_paths_outside_the_root_are_refused(self):
        for path in ("../secret.png", "dir-out/secret.png", "link-out.png"):
            with self.subTest(path=path):
                self.js("document.getElementById('error').hidden = true;")
                field = self.el("open-path")
                field.clear()
                field.send_keys(path, Keys.ENTER)
                self.assertIn("outside the folder this page works in", self.error())
        self.pick("still.png")
        out = self.el("output-name")
        out.clear()
        out.send_keys("../stolen.png")
        self.el("clean-btn").click()
        self.assertIn("outside the folder this page works in", self.error())
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.root), "stolen.png")))


if __name__ == "__main__":
    unittest.main()
