"""Text found again in cleaned video pictures (tools/video_quality.py).

The judge is the library's detector at plain options, seeing large pictures
at half size or more (tools/photo_quality.py's judge), run on the subtitle
band of every picture that shows a subtitle. A picture keeps text when the
judge finds more boxes over its text area than in the text-free picture
(the photograph's own text may lie there)."""
import os

import cv2

import quality_check as qc  # the binding, boxes over an area
from photo_quality import JUDGE
from video_clips import band_frames


class Judge:
    def __init__(self, lib_path, models, work):
        self.lib = qc.load_binding(qc.find_lib(lib_path))
        self.lib.init(models, plain=True)
        for k, v in JUDGE.items():
            self.lib.set_option(k, v)
        self.png = os.path.join(work, "judge.png")

    def hits(self, rgb, area):
        """Boxes the judge finds over area in one band picture (RGB)."""
        cv2.imwrite(self.png, cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR))
        return qc.boxes_touch(self.lib.detect(self.png), area)

    def truth(self, c):
        """Per picture, the boxes over the text area of the text-free picture
        (None where no subtitle shows); kept in c."""
        if "truth_hits" not in c:
            c["truth_hits"] = [None if a is None else self.hits(o, a)
                               for a, o in zip(c["areas"], band_frames(c["orig"], c))]
        return c["truth_hits"]

    def found_again(self, c, pictures):
        """(pictures that keep text, pictures judged, of them the first or
        last picture of a line: those that keep text, all)."""
        truth = self.truth(c)
        areas = c["areas"]
        kept = kept_edge = judged = edges = 0
        for i, (a, r) in enumerate(zip(areas, pictures)):
            if a is None:
                continue
            # First or last picture of a line: the text area changes there.
            edge = any(j < 0 or j >= len(areas) or areas[j] is None or areas[j].shape != a.shape or
                       (areas[j] != a).any() for j in (i - 1, i + 1))
            judged += 1
            edges += edge
            if self.hits(r, a) > truth[i]:
                kept += 1
                kept_edge += edge
        return kept, judged, kept_edge, edges
