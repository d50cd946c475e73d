"""Subtitle reading: the subs command, clean-video's sidecar and soft track,
batch, and the binding's subtitles()/read_subtitles(), on a short clip with
one line from 0.4 s to 1.2 s."""
import json
import os
import re
import subprocess
import unittest

import _cli_support as C
import _support as S

REC = os.path.join(S.MODELS, "ch_PP-OCRv4_rec_infer.onnx")
KEYS = os.path.join(S.MODELS, "ppocr_keys_v1.txt")
HAVE_REC = os.path.isfile(REC) and os.path.isfile(KEYS)
SRT = "1\n00:00:00,400 --> 00:00:01,200\nHello world\n\n"


def make_clip(path, seconds=1.6):
    S.ffmpeg("-f", "lavfi", "-i", "color=c=0x305070:s=480x272:d=%g:r=25" % seconds, "-vf",
             "drawtext=fontfile=%s:text='Hello world':x=(w-tw)/2:y=220:fontsize=28:fontcolor=white:"
             "borderw=2:bordercolor=black:enable='between(t,0.4,1.19)'" % S.FONT,
             "-c:v", "libx264", "-pix_fmt", "yuv420p", path)


@unittest.skipUnless(HAVE_REC, "no recognition model in the model folder (scripts/setup.sh installs it)")
class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = S.temp_dir(cls)
        cls.clip = os.path.join(cls.dir, "clip.mp4")
        make_clip(cls.clip)

    def test_subs_writes_srt_vtt_json(self):
        out = os.path.join(self.dir, "lines.srt")
        _, _, err = C.run("subs", self.clip, out, "--band", "50:100", expect=0)
        self.assertIn("wrote %s: 1 cue in" % out, err)
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), SRT)
        vtt = os.path.join(self.dir, "lines.vtt")
        C.run("-q", "subs", self.clip, vtt, expect=0)
        with open(vtt, encoding="utf-8") as f:
            self.assertEqual(f.read(), "WEBVTT\n\n00:00:00.400 --> 00:00:01.200\nHello world\n\n")
        js = os.path.join(self.dir, "lines.json")
        C.run("-q", "subs", self.clip, js, expect=0)
        with open(js, encoding="utf-8") as f:
            cues = json.load(f)
        self.assertEqual([(c["first_picture"], c["end_picture"], c["text"]) for c in cues], [(10, 30, "Hello world")])
        self.assertEqual(len(cues[0]["lines"]), 1)
        self.assertEqual(C.leftovers(self.dir), [])

    def test_clean_video_sidecar_and_track_hold_the_same_cues(self):
        out, side = os.path.join(self.dir, "clean.mp4"), os.path.join(self.dir, "clean.srt")
        C.run("-q", "clean-video", self.clip, out, "--subs", side, "--soft-subs", "--subs-lang", "de", expect=0)
        with open(side, encoding="utf-8") as f:
            self.assertEqual(f.read(), SRT)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                                "stream=codec_name:stream_tags=language", "-of", "csv=p=0", out],
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(probe, ["mov_text,deu"])
        track = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-map", "0:s:0", "-f", "srt", "-"],
                               capture_output=True, text=True).stdout
        self.assertEqual(re.sub(r"</?font[^>]*>", "", track), SRT)

    def test_batch_writes_a_sidecar_per_video(self):
        src, dst = os.path.join(self.dir, "in"), os.path.join(self.dir, "out")
        os.makedirs(src, exist_ok=True)
        os.link(self.clip, os.path.join(src, "a.mp4"))
        C.run("-q", "batch", src, dst, "--subs", "vtt", expect=0)
        self.assertEqual(sorted(os.listdir(dst)), ["a.mp4", "a.vtt"])

    def test_usage_errors(self):
        out = os.path.join(self.dir, "x.mp4")
        for args, words in [
                (["subs", self.clip, os.path.join(self.dir, "x.txt")], "written as SRT (.srt), WebVTT (.vtt)"),
                (["clean-video", self.clip, out, "--subs", "x.ass"], "written as SRT"),
                (["clean-video", self.clip, out, "--soft-subs", "--subs-lang", "english"], "--subs-lang must be"),
                (["clean-video", self.clip, out, "--subs-lang", "en"], "language of the --soft-subs track"),
                (["batch", self.dir, self.dir, "--subs", "x.srt"], "srt, vtt or json"),
                (["detect", self.clip, "--soft-subs"], "apply to clean-video and batch")]:
            code, _, err = C.run(*args)
            self.assertEqual(code, C.USAGE, args)
            self.assertIn(words, err)


class Missing(unittest.TestCase):
    def test_missing_recognition_files_are_named(self):
        d = S.temp_dir(self)
        models = os.path.join(d, "models")
        os.makedirs(models)
        for name in (S.DET_MODEL, S.FILL_MODEL):
            os.symlink(os.path.join(S.MODELS, name), os.path.join(models, name))
        clip = os.path.join(d, "clip.mp4")
        make_clip(clip, 0.4)
        code, _, err = C.run("--models", models, "subs", clip, os.path.join(d, "x.srt"))
        self.assertEqual(code, C.FAIL)
        self.assertIn("ch_PP-OCRv4_rec_infer.onnx and ppocr_keys_v1.txt missing", err)
        self.assertEqual(C.leftovers(d), [])


@unittest.skipUnless(HAVE_REC, "no recognition model in the model folder")
class Binding(unittest.TestCase):
    def test_read_subtitles(self):
        import glyphwipe as gw
        d = S.temp_dir(self)
        clip = os.path.join(d, "clip.mp4")
        make_clip(clip)
        seen = []
        with gw.Engine(S.MODELS) as engine:
            cues = engine.read_subtitles(clip, band=(50, 100), progress=seen.append)
            engine.subtitles(clip, os.path.join(d, "x.srt"))
            with self.assertRaises(gw.GlyphwipeError):
                engine.subtitles(clip, os.path.join(d, "x.txt"))
        self.assertEqual([(c["start"], c["end"], c["text"]) for c in cues], [(0.4, 1.2, "Hello world")])
        self.assertEqual(seen[-1], 100)
        with open(os.path.join(d, "x.srt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), SRT)


if __name__ == "__main__":
    unittest.main()
