"""python3 -m glyphwipe.ui [--port N] [--models DIR] [--root DIR] [--no-browser]

Serves the page on 127.0.0.1 and opens it in the default browser. The page
shows the files of --root (default: the current folder) and nothing else.
The address goes to standard output as "glyphwipe.ui: serving ROOT at URL".
"""

import argparse
import asyncio
import errno
import os
import shutil
import signal
import sys
import tempfile
import time
import webbrowser

from glyphwipe import _locate


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m glyphwipe.ui",
                                description="A page to look at, steer and run the cleaning of images and videos.")
    p.add_argument("--port", type=int, default=8471, help="port on 127.0.0.1 (default 8471; 0: any free one)")
    p.add_argument("--models", metavar="DIR", help="model folder (default: as the binding finds it)")
    p.add_argument("--root", metavar="DIR", default=".",
                   help="the folder whose files the page may read and write (default: the current one)")
    p.add_argument("--upload-limit", type=int, default=2000, metavar="MB",
                   help="largest upload in megabytes (default 2000)")
    p.add_argument("--no-browser", action="store_true", help="do not open the page in a browser")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be between 0 and 65535")
    if args.upload_limit < 1:
        p.error("--upload-limit must be at least 1 MB")
    if not os.path.isdir(args.root):
        p.error("--root %s is not a folder" % args.root)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        import tornado.httpserver
        import tornado.ioloop
        import tornado.netutil
    except ImportError:
        print("glyphwipe.ui: the Tornado package is missing (Debian: python3-tornado)", file=sys.stderr)
        return 1
    import glyphwipe
    from glyphwipe.ui import server

    models = args.models or _locate.models()
    scratch = tempfile.mkdtemp(prefix="glyphwipe-ui-")
    state = server.State(args.root, os.path.abspath(models), scratch, args.upload_limit * 1000000)
    try:
        state.engine.setup((False, {}))  # the models load now, not on the first preview
    except glyphwipe.GlyphwipeError as e:
        print("glyphwipe.ui: %s" % e, file=sys.stderr)
        shutil.rmtree(scratch, True)
        return 1

    asyncio.set_event_loop(asyncio.new_event_loop())
    # Requests are small JSON; the upload handler raises the cap for its own body.
    http = tornado.httpserver.HTTPServer(server.application(state), max_body_size=server.REQUEST_LIMIT,
                                         idle_connection_timeout=60)
    try:
        sockets = tornado.netutil.bind_sockets(args.port, address="127.0.0.1")
    except OSError as e:
        why = "it is in use: choose another with --port" if e.errno == errno.EADDRINUSE else e.strerror
        print("glyphwipe.ui: cannot listen on 127.0.0.1:%d: %s" % (args.port, why), file=sys.stderr)
        shutil.rmtree(scratch, True)
        return 1
    http.add_sockets(sockets)
    url = "http://127.0.0.1:%d/" % sockets[0].getsockname()[1]
    print("glyphwipe.ui: serving %s at %s" % (state.root, url), flush=True)

    loop = tornado.ioloop.IOLoop.current()

    def stop(*_):
        loop.add_callback_from_signal(loop.stop)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    if not args.no_browser and not webbrowser.open(url):
        print("glyphwipe.ui: no browser could be started: open %s in one" % url, flush=True)
    try:
        loop.start()
    finally:
        if state.jobs.busy():
            try:
                state.jobs.cancel()
            except Exception:
                pass
            deadline = time.monotonic() + 30  # the job removes what it wrote
            while state.jobs.busy() and time.monotonic() < deadline:
                time.sleep(0.05)
        http.stop()
        state.pool.shutdown(wait=True)
        job = state.jobs.job
        if job is not None and job.proc is not None:
            job.proc.wait()
        shutil.rmtree(scratch, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
