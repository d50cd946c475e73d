"""A page to look at, steer and run the cleaning: python3 -m glyphwipe.ui.

A local web server (Tornado, on 127.0.0.1 only) and one page in plain HTML,
CSS and JavaScript: choose an image, a video or a folder under the root
folder (or upload one), scrub through a video, see the detected text
outlined, drag the band of rows to repaint, compare the cleaned picture with
the original, and run the clean with a progress bar.
"""
