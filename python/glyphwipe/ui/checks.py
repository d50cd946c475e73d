"""What the page's requests carry, checked before anything is read or written:
paths inside the root folder, the Host a request names, the band, a time, the
cleaning settings and the name of an upload.

Every refusal is a UserError whose text is a sentence the page shows as it is
and whose status is the HTTP status to answer with. Nothing here touches the
engine; the path checks only look at the file system.
"""

import ipaddress
import math
import os
import re

from glyphwipe import media
from glyphwipe.batch import kind_of as kind_by_name  # "image", "video" or None by the extension


class UserError(Exception):
    """A request that cannot be done as asked: message for the user, HTTP status."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.message = message
        self.status = status


# --- paths inside the root ------------------------------------------------------------

def _parts(rel):
    """The components of a path the page sent (relative to the root, "/" between
    components); "" and "." are the root itself."""
    if not isinstance(rel, str):
        raise UserError("a path is missing")
    if "\0" in rel or len(rel) > 4096:
        raise UserError("that path is not a usable file name")
    if rel.startswith("/"):
        raise UserError("give paths relative to the folder this page works in, not %s" % rel)
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    for p in parts:
        if p == "..":
            raise UserError("%s leads outside the folder this page works in; choose a file inside it" % rel,
                            403)
        if p.startswith("."):
            raise UserError("%s is a hidden file or folder; hidden names are not used here" % rel, 403)
    return parts


def _inside(root, path):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def resolve(root, rel):
    """The real path of an existing file or folder rel inside root (root is a real
    path). A symbolic link that leads out of root is refused like "..". """
    parts = _parts(rel)
    path = os.path.realpath(os.path.join(root, *parts))
    if not _inside(root, path):
        raise UserError("%s leads outside the folder this page works in; choose a file inside it" % rel, 403)
    if not os.path.exists(path):
        raise UserError("%s does not exist: choose a file from the list" % (rel or "the folder"), 404)
    return path


def output_path(root, rel):
    """The path to write rel at: its folder exists inside root (after links) and
    rel itself is not a link. The file may exist (the caller decides)."""
    parts = _parts(rel)
    if not parts:
        raise UserError("give the output a name")
    folder = os.path.realpath(os.path.join(root, *parts[:-1]))
    if not _inside(root, folder):
        raise UserError("%s leads outside the folder this page works in; write inside it" % rel, 403)
    if not os.path.isdir(folder):
        raise UserError("the folder of %s does not exist: create it first or choose another name" % rel)
    path = os.path.join(folder, parts[-1])
    if os.path.islink(path):
        raise UserError("%s is a symbolic link; choose another output name" % rel, 403)
    return path


def relative(root, path):
    """path (inside root) as the page names it."""
    rel = os.path.relpath(path, root)
    return "" if rel == "." else rel.replace(os.sep, "/")


def kind_of(path):
    """"image", "video", "folder" or None."""
    return "folder" if os.path.isdir(path) else kind_by_name(path)


# --- the Host of a request -----------------------------------------------------------

_LOOPBACK_NAMES = {"localhost", "localhost.", "ip6-localhost", "ip6-loopback"}


def loopback_host(host):
    """True when a Host header names this machine's loopback (a name or an
    address, with or without a port). Anything else may be a page of another
    site that had its name pointed at 127.0.0.1."""
    if not host or len(host) > 300:
        return False
    host = host.strip().lower()
    if host.startswith("["):  # [v6]:port
        end = host.find("]")
        if end < 0 or (host[end + 1:] and not re.fullmatch(r":\d{1,5}", host[end + 1:])):
            return False
        name = host[1:end]
    else:
        name, _, port = host.partition(":")
        if port and not re.fullmatch(r"\d{1,5}", port):
            return False
    if name in _LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


# --- numbers and settings ------------------------------------------------------------

def _number(value, what, kind=float):
    """A finite number from JSON or text; bools and other types are refused."""
    if isinstance(value, bool) or value is None:
        raise UserError("%s must be a number" % what)
    try:
        n = kind(value) if kind is float or not isinstance(value, str) else int(value.strip(), 10)
    except (TypeError, ValueError, OverflowError):
        raise UserError("%s must be a number, not %r" % (what, value)) from None
    if kind is int and isinstance(value, float) and n != value:
        raise UserError("%s must be a whole number, not %r" % (what, value))
    if kind is float and not math.isfinite(n):
        raise UserError("%s must be a finite number" % what)
    return n


def parse_band(value):
    """A band as [top, bottom] (or "TOP:BOTTOM") in percent of the height with
    0 <= top < bottom <= 100; None stays None (the whole picture)."""
    if value is None:
        return None
    if isinstance(value, str):
        value = value.split(":")
    if not isinstance(value, (list, tuple)) or len(value) != 2:
        raise UserError("the band is two numbers, top and bottom in percent")
    top, bottom = (_number(v, "the band's edge", int) for v in value)
    if not 0 <= top < bottom <= 100:
        raise UserError("the band's top must be above its bottom, both between 0 and 100 %% (got %d to %d)"
                        % (top, bottom))
    return (top, bottom)


def parse_time(value, duration=None):
    """A picture's time in seconds (0 when missing), at most the duration."""
    if value in (None, ""):
        return 0.0
    t = _number(value, "the time")
    if t < 0 or t > 1e7:
        raise UserError("the time must be between 0 and the length of the video")
    if duration is not None and t > duration:
        t = duration
    return t


# name: (library option, type, low, high, low included, high included)
_SETTINGS = {
    "threshold": ("threshold", float, 0.0, 1.0, False, False),
    "radius": ("inpaint_radius", int, 0, 128, True, True),
    "unclip": ("unclip", float, 0.0, 4.0, True, True),
    "detect_scale": ("detect_scale", float, 0.0, 1.0, True, True),
    "temporal": ("temporal", int, 0, 32, True, True),
}
_LABELS = {"threshold": "the threshold", "radius": "the radius", "unclip": "unclip",
           "detect_scale": "the detection scale", "temporal": "the temporal window"}


def parse_settings(value):
    """The cleaning settings the page sent, as (plain, {library option: value})
    holding only the options given. Like the tool: plain takes the library's
    own defaults, otherwise the tuned ones; each option given overrides both."""
    if value is None:
        return (False, {})
    if not isinstance(value, dict):
        raise UserError("the settings are not in the expected form")
    chosen = {}
    plain = False
    for name, v in value.items():
        if name == "plain":
            if not isinstance(v, bool):
                raise UserError("plain is on or off")
            plain = v
        elif name == "mask":
            if v is None:
                continue
            if v not in ("boxes", "glyphs"):
                raise UserError("the mask is boxes or glyphs")
            chosen["mask"] = v
        elif name in _SETTINGS:
            if v is None or v == "":
                continue
            option, kind, low, high, low_in, high_in = _SETTINGS[name]
            n = _number(v, _LABELS[name], kind)
            if n < low or n > high or (n == low and not low_in) or (n == high and not high_in):
                raise UserError("%s must be between %g and %g" % (_LABELS[name], low, high))
            if name == "temporal" and n == 1:
                raise UserError("the temporal window is 0 (off) or 2 to 32 pictures")
            chosen[option] = n
        else:
            raise UserError("unknown setting %r" % (name,))
    return (plain, chosen)


# --- uploads -------------------------------------------------------------------------

def upload_name(name):
    """A safe file name for an upload: the last component of what the browser
    sent, without leading dots or odd characters, with an image or video
    extension."""
    if not isinstance(name, str) or not name.strip():
        raise UserError("the upload has no file name")
    base = re.split(r"[\\/]", name)[-1]
    base = re.sub(r"[^\w.\- ]", "_", base).strip().lstrip(".")[:200]
    if not base or kind_by_name(base) not in ("image", "video"):
        raise UserError("%s is not an image or a video this tool reads (%s)"
                        % (name[:200], ", ".join(media.IMAGE_EXTS + media.VIDEO_EXTS)), 415)
    return base
