"""The page's HTTP server (Tornado): the page itself, the file list of the root
folder, pictures and previews, uploads, and the cleaning job.

Every request must name a loopback Host (a page of another site whose name
was pointed at 127.0.0.1 gets 403); every POST must carry the token the page
was given (X-Glyphwipe-Token), which a page of another origin cannot read nor
send without the browser asking first. Paths are checked by
glyphwipe.ui.checks: nothing outside the root is listed, served or written.
Engine work runs on a thread pool so that the server keeps answering.
"""

import hmac
import json
import os
import secrets
import uuid
from concurrent.futures import ThreadPoolExecutor

import tornado.ioloop
import tornado.web

import glyphwipe
from glyphwipe.ui import checks, pictures, subtitles
from glyphwipe.ui.checks import UserError
from glyphwipe.ui.jobs import Jobs

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
TOKEN_HEADER = "X-Glyphwipe-Token"
REQUEST_LIMIT = 1000000  # bytes of a request's body, uploads apart


class State:
    """What the handlers share: the root, the engine, the job, the scratch folder."""

    def __init__(self, root, models, scratch, upload_limit):
        self.root = os.path.realpath(root)
        self.models = models
        self.scratch = scratch
        self.upload_limit = upload_limit
        self.token = secrets.token_urlsafe(32)
        self.engine = pictures.Engine(models)
        self.jobs = Jobs(self.engine)
        self.pool = ThreadPoolExecutor(max_workers=2, thread_name_prefix="glyphwipe-ui")


class Base(tornado.web.RequestHandler):
    """Host and token checks; errors as {"error": sentence}."""

    def initialize(self, state):
        self.state = state

    def prepare(self):
        if not checks.loopback_host(self.request.host):
            raise UserError("this page answers only at 127.0.0.1 or localhost", 403)
        if self.request.method not in ("GET", "HEAD"):
            token = self.request.headers.get(TOKEN_HEADER, "")
            if not hmac.compare_digest(token.encode(), self.state.token.encode()):
                raise UserError("the page's key is missing or stale: reload the page", 403)

    def set_default_headers(self):
        self.set_header("X-Content-Type-Options", "nosniff")
        self.set_header("Cache-Control", "no-store")

    def log_exception(self, typ, value, tb):
        if not isinstance(value, UserError):
            super().log_exception(typ, value, tb)

    def write_error(self, status, **kwargs):
        exc = kwargs.get("exc_info", (None, None, None))[1]
        if isinstance(exc, UserError):
            message = exc.message
        elif isinstance(exc, glyphwipe.GlyphwipeError):
            message = str(exc)
        elif status == 403:
            message = "this address is not served: choose files from the page's list"
        elif status == 404:
            message = "there is nothing at this address"
        elif status == 405:
            message = "this address does not take that kind of request"
        else:
            message = "the server failed (%d): see the terminal it runs in" % status
        self.set_header("Content-Type", "application/json")
        self.finish(json.dumps({"error": message}))

    def send_error(self, status=500, **kwargs):
        exc = kwargs.get("exc_info", (None, None, None))[1]
        if isinstance(exc, UserError):
            status = exc.status
        elif isinstance(exc, glyphwipe.GlyphwipeError):
            status = 422
        super().send_error(status, **kwargs)

    def body(self):
        try:
            data = json.loads(self.request.body or b"{}")
        except ValueError:
            raise UserError("the request is not valid JSON") from None
        if not isinstance(data, dict):
            raise UserError("the request is not in the expected form")
        return data

    def arg(self, data, name):
        return data.get(name) if data is not None else self.get_query_argument(name, None)

    def path_arg(self, rel):
        path = checks.resolve(self.state.root, rel)
        kind = checks.kind_of(path)
        return path, kind

    def reply(self, data):
        self.set_header("Content-Type", "application/json")
        self.finish(json.dumps(data))


class Page(Base):
    def get(self):
        with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as f:
            html = f.read()
        self.set_header("Content-Type", "text/html; charset=utf-8")
        self.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data: blob:; media-src 'self'; "
                        "style-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'")
        self.finish(html.replace("{{token}}", self.state.token))


class Config(Base):
    def get(self):
        s = self.state
        self.reply({"root": os.path.basename(s.root) or s.root, "upload_limit": s.upload_limit,
                    "subtitles": subtitles.available(), "job": s.jobs.status()})


class Listing(Base):
    def get(self):
        rel = self.get_query_argument("dir", "")
        path = checks.resolve(self.state.root, rel)
        if not os.path.isdir(path):
            raise UserError("%s is not a folder" % rel)
        entries = []
        try:
            names = sorted(os.listdir(path), key=str.lower)
        except OSError as e:
            raise UserError("cannot list %s: %s" % (rel or "the folder", e.strerror), 403) from None
        for name in names:
            if name.startswith("."):
                continue
            full = os.path.join(path, name)
            real = os.path.realpath(full)
            if not checks._inside(self.state.root, real) or not os.path.exists(real):
                continue  # a link out of the root, or a broken one
            kind = checks.kind_of(real)
            entries.append({"name": name, "path": checks.relative(self.state.root, full), "kind": kind or "other"})
        self.reply({"dir": checks.relative(self.state.root, path), "entries": entries})


class Info(Base):
    async def get(self):
        path, kind = self.path_arg(self.get_query_argument("path", None))
        if kind not in ("image", "video", "folder"):
            raise UserError("%s is not an image, a video or a folder" % os.path.basename(path), 415)
        if kind == "folder":
            self.reply({"kind": "folder"})
            return
        loop = tornado.ioloop.IOLoop.current()
        self.reply(await loop.run_in_executor(self.state.pool, pictures.info, path, kind))


class Frame(Base):
    async def get(self):
        path, kind = self.path_arg(self.get_query_argument("path", None))
        if kind not in ("image", "video"):
            raise UserError("%s is not an image or a video" % os.path.basename(path), 415)
        t = checks.parse_time(self.get_query_argument("t", None)) if kind == "video" else 0.0
        loop = tornado.ioloop.IOLoop.current()
        data = await loop.run_in_executor(self.state.pool, pictures.frame_jpeg, path, t, self.state.scratch)
        self.set_header("Content-Type", "image/jpeg")
        self.finish(data)


class Preview(Base):
    async def post(self):
        data = self.body()
        path, kind = self.path_arg(data.get("path"))
        if kind not in ("image", "video"):
            raise UserError("a preview needs an image or a video", 415)
        t = checks.parse_time(data.get("t")) if kind == "video" else 0.0
        band = checks.parse_band(data.get("band"))
        settings = checks.parse_settings(data.get("settings"))
        if self.state.jobs.busy():
            raise self.state.jobs.busy_error()
        loop = tornado.ioloop.IOLoop.current()
        s = self.state
        self.reply(await loop.run_in_executor(s.pool, s.engine.preview, path, kind, t, band, settings, s.scratch))


class Clean(Base):
    def post(self):
        data = self.body()
        s = self.state
        src, kind = self.path_arg(data.get("path"))
        if kind is None:
            raise UserError("%s is not an image, a video or a folder" % os.path.basename(src), 415)
        out_rel = data.get("output")
        out = checks.output_path(s.root, out_rel)
        if os.path.realpath(out) == src:
            raise UserError("the output would replace the input: choose another output name")
        if kind != "folder" and os.path.isdir(out):
            raise UserError("%s is a folder: give the output a file name" % out_rel)
        if kind == "video" and not out.lower().endswith(".mp4"):
            raise UserError("a cleaned video is written as MP4: end the output name in .mp4")
        if kind == "image" and checks.kind_by_name(out) != "image":
            raise UserError("end the output name in .png, .jpg, .bmp or .tga")
        if kind == "folder":
            if os.path.exists(out) and not os.path.isdir(out):
                raise UserError("%s is a file: give the cleaned folder a new name" % out_rel)
            if checks._inside(src, os.path.realpath(out)):
                raise UserError("the output folder must not be inside the folder being cleaned")
        band = checks.parse_band(data.get("band"))
        settings = checks.parse_settings(data.get("settings"))
        names = (checks.relative(s.root, src), checks.relative(s.root, out))
        self.reply(s.jobs.start(kind, src, out, names, band, settings, data.get("replace") is True))


class Cancel(Base):
    def post(self):
        self.reply(self.state.jobs.cancel())


class JobStatus(Base):
    def get(self):
        self.reply(self.state.jobs.status())


@tornado.web.stream_request_body
class Upload(Base):
    """The file as the request's body (not a form), written into uploads/ under
    the root with a name of its own; at most upload_limit bytes."""

    def prepare(self):
        super().prepare()
        s = self.state
        self.name = checks.upload_name(self.get_query_argument("name", ""))
        length = self.request.headers.get("Content-Length")
        if length is None or not length.isdigit():
            raise UserError("the upload must say its length", 411)
        if int(length) > s.upload_limit:
            raise UserError("%s is larger than the upload limit of %d MB: put it into the folder instead"
                            % (self.name, s.upload_limit // 1000000), 413)
        self.request.connection.set_max_body_size(s.upload_limit)
        folder = os.path.join(s.root, "uploads")
        os.makedirs(folder, exist_ok=True)
        if os.path.realpath(folder) != folder or not os.path.isdir(folder):
            raise UserError("uploads/ in the folder is not a plain folder", 403)
        self.tmp = os.path.join(folder, ".%s.part" % uuid.uuid4().hex)
        self.file = open(self.tmp, "xb")
        self.received = 0

    def data_received(self, chunk):
        self.received += len(chunk)
        self.file.write(chunk)

    def on_connection_close(self):
        self._drop()

    def _drop(self):
        f = getattr(self, "file", None)
        if f is not None:
            f.close()
            self.file = None
            if os.path.exists(self.tmp):
                os.remove(self.tmp)

    def post(self):
        self.file.close()
        self.file = None
        folder = os.path.dirname(self.tmp)
        stem, ext = os.path.splitext(self.name)
        name, n = self.name, 1
        while os.path.lexists(os.path.join(folder, name)):
            n += 1
            name = "%s-%d%s" % (stem, n, ext)
        os.replace(self.tmp, os.path.join(folder, name))
        self.reply({"path": checks.relative(self.state.root, os.path.join(folder, name))})

    def on_finish(self):
        self._drop()


class Static(Base, tornado.web.StaticFileHandler):
    """The page's own files (folder=None), or those of a folder given."""

    def initialize(self, state, folder=None):
        Base.initialize(self, state)
        tornado.web.StaticFileHandler.initialize(self, path=folder or STATIC)


class Files(Static):
    """Files under the root for the page's players (ranges for seeking)."""

    def validate_absolute_path(self, root, absolute_path):
        path = checks.resolve(self.state.root, self.path.replace(os.sep, "/"))
        if not os.path.isfile(path):
            raise UserError("%s is not a file" % self.path, 404)
        return path

    @classmethod
    def get_content_version(cls, abspath):
        st = os.stat(abspath)
        return "%d-%d" % (st.st_mtime_ns, st.st_size)

    def get_cache_time(self, path, modified, mime_type):
        return 0


class NotFound(Base):
    def prepare(self):
        super().prepare()
        raise UserError("there is nothing at this address", 404)


def application(state):
    a = {"state": state}
    return tornado.web.Application([
        (r"/", Page, a),
        (r"/api/config", Config, a),
        (r"/api/list", Listing, a),
        (r"/api/info", Info, a),
        (r"/api/frame", Frame, a),
        (r"/api/preview", Preview, a),
        (r"/api/clean", Clean, a),
        (r"/api/cancel", Cancel, a),
        (r"/api/job", JobStatus, a),
        (r"/api/upload", Upload, a),
        (r"/files/(.*)", Files, dict(a, folder=state.root)),
        (r"/static/(.*)", Static, a),
    ], default_handler_class=NotFound, default_handler_args=a, xsrf_cookies=False, compress_response=False)
