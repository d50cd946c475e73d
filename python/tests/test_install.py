"""Tests of an installation as users take it: a tree installed into one prefix
and moved to another (run paths, ONNX Runtime beside the library), a C host
built against it through pkg-config and through find_package, the wheel in a
plain virtual environment, and the Debian package made by cpack."""

import json
import os
import re
import shutil
import subprocess
import unittest
import venv

import _support as S
from test_package import BUILD, clean_env, install, tool_version

HOST_C = r"""
#include <stdio.h>
#include <glyphwipe.h>
#ifndef MODEL_DIR
#define MODEL_DIR argv[2]
#endif
int main(int argc, char **argv)
{
    (void)argc;
    if (glyphwipe_init(MODEL_DIR) != 0) {
        fprintf(stderr, "init: %s\n", glyphwipe_last_error());
        return 1;
    }
    const char *json = glyphwipe_detect(argv[1]);
    if (json)
        printf("%s\n", json);
    else
        fprintf(stderr, "detect: %s\n", glyphwipe_last_error());
    glyphwipe_cleanup();
    return json == NULL;
}
"""

HOST_CMAKE = """cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(orvantix-glyphwipe 0.1 REQUIRED CONFIG)
add_executable(host host.c)
target_link_libraries(host PRIVATE orvantix-glyphwipe::orvantix-glyphwipe)
target_compile_definitions(host PRIVATE MODEL_DIR="${orvantix-glyphwipe_MODEL_DIR}")
"""


def run(args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(args, capture_output=True, text=True, **kw)


def skip_unless_plain_build(testcase):
    """Hosts built here carry no sanitizer runtime: a sanitized build is left out."""
    if not BUILD:
        raise unittest.SkipTest("GLYPHWIPE_BUILD_DIR not set")
    cache = S.read_file(os.path.join(BUILD, "CMakeCache.txt")).decode()
    if re.search(r"(?m)^GLYPHWIPE_SANITIZE:STRING=\S", cache):
        raise unittest.SkipTest("a sanitized build")


def run_paths(path):
    """The RUNPATH/RPATH entries of an ELF file."""
    out = run(["readelf", "-d", path]).stdout
    return [p for m in re.finditer(r"R(?:UN)?PATH\).*\[(.*)\]", out) for p in m.group(1).split(":")]


class InstalledTree(unittest.TestCase):
    """An installation moved to another prefix: the tool and C hosts built
    against it through pkg-config and CMake run from the files inside it."""

    @classmethod
    def setUpClass(cls):
        skip_unless_plain_build(cls)
        d = S.temp_dir(cls)
        r = run(["cmake", "--install", BUILD, "--prefix", os.path.join(d, "first")])
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)
        cls.prefix = os.path.join(d, "moved")
        os.rename(os.path.join(d, "first"), cls.prefix)
        cls.image = S.make_image(os.path.join(d, "in.png"), 480, 160, S.TEXT)
        cls.boxes = json.loads(run([S.CLI, "--plain", "detect", cls.image]).stdout)

    def inside(self, path):
        return os.path.realpath(path).startswith(os.path.realpath(self.prefix) + os.sep)

    def check_host(self, host, *args):
        libs = run(["ldd", host]).stdout
        for name in ("liborvantix-glyphwipe.so.0", "libonnxruntime.so.1"):
            m = re.search(r"%s => (\S+)" % re.escape(name), libs)
            self.assertTrue(m and self.inside(m.group(1)), libs)
        r = run([host, self.image, *args], env=clean_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), self.boxes)
        self.assertEqual(r.stderr, "")

    def test_run_paths_stay_inside(self):
        lib_dir = os.path.join(self.prefix, "lib")
        self.assertTrue(os.path.isfile(os.path.join(lib_dir, "libonnxruntime.so.1")))
        for path in (os.path.join(lib_dir, "liborvantix-glyphwipe.so.0"), os.path.join(self.prefix, "bin", "glyphwipe")):
            paths = run_paths(path)
            self.assertTrue(paths, path)
            self.assertTrue(all(p.startswith("$ORIGIN") for p in paths), (path, paths))
        r = run([os.path.join(self.prefix, "bin", "glyphwipe"), "--version"], env=clean_env())
        self.assertEqual((r.returncode, r.stdout), (0, tool_version()), r.stderr)

    def test_pkg_config_host(self):
        d = S.temp_dir(self)
        env = clean_env(PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))

        def pkg(*args):
            r = run(["pkg-config", *args, "orvantix-glyphwipe"], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout.split()
        flags, libdir = pkg("--cflags", "--libs"), pkg("--variable=libdir")[0]
        models = pkg("--variable=modeldir")[0]
        self.assertTrue(self.inside(libdir) and self.inside(models), (libdir, models))
        S.write_file(os.path.join(d, "host.c"), HOST_C.encode())
        host = os.path.join(d, "host")
        r = run(["cc", "-o", host, os.path.join(d, "host.c"), *flags, "-Wl,-rpath," + libdir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_host(host, models)

    def test_cmake_package_host(self):
        d = S.temp_dir(self)
        S.write_file(os.path.join(d, "host.c"), HOST_C.encode())
        S.write_file(os.path.join(d, "CMakeLists.txt"), HOST_CMAKE.encode())
        build = os.path.join(d, "build")
        r = run(["cmake", "-S", d, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix], env=clean_env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run(["cmake", "--build", build], env=clean_env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.check_host(os.path.join(build, "host"))


class Wheel(unittest.TestCase):
    """The build's wheel, installed offline into a plain virtual environment,
    finds an installation's library, tool and models."""

    def test_wheel_in_plain_venv(self):
        skip_unless_plain_build(self)
        wheels = [f for f in os.listdir(os.path.join(BUILD, "python", "dist")) if f.endswith(".whl")] \
            if os.path.isdir(os.path.join(BUILD, "python", "dist")) else []
        if not wheels:
            self.skipTest("the build made no wheel")
        prefix = install(self)
        env_dir = os.path.join(S.temp_dir(self), "venv")
        venv.EnvBuilder(with_pip=True).create(env_dir)  # no system site-packages
        python = os.path.join(env_dir, "bin", "python")
        r = run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check",
                 os.path.join(BUILD, "python", "dist", wheels[0])], env=clean_env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        image = S.make_image(os.path.join(prefix, "in.png"), 480, 160, S.TEXT)
        lib = os.path.join(prefix, "lib", "liborvantix-glyphwipe.so.0")
        env = clean_env(GLYPHWIPE_LIB=lib)
        r = run([python, "-c", "import glyphwipe as gw; from glyphwipe import _locate; print(gw.__file__); "
                 "print(_locate.models()); gw.init(); print(len(gw.detect(%r)))" % image], env=env, cwd=env_dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        where, models, found = r.stdout.splitlines()
        self.assertTrue(where.startswith(env_dir + os.sep), where)
        self.assertEqual(os.path.realpath(models), os.path.realpath(os.path.join(prefix, "share", "orvantix-glyphwipe",
                                                                                 "models")))
        self.assertGreater(int(found), 0)
        r = run([python, "-m", "glyphwipe", "--version"], env=env, cwd=env_dir)
        self.assertEqual((r.returncode, r.stdout), (0, tool_version()), r.stderr)
        # Without a library: a message that says how to point at one.
        missing = os.path.join(env_dir, "nowhere.so")
        r = run([python, "-c", "import glyphwipe as gw; gw.library_path()"], env=clean_env(GLYPHWIPE_LIB=missing))
        self.assertIn("cannot load %s" % missing, r.stderr)


class DebianPackage(unittest.TestCase):
    """cpack -G DEB: the package's files and dependencies, and the tool and
    the Python package run from its extracted tree."""

    def test_deb(self):
        skip_unless_plain_build(self)
        if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
            self.skipTest("dpkg-dev is not installed")
        d = S.temp_dir(self)
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", d], cwd=d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = [os.path.join(d, f) for f in os.listdir(d) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(d))
        deps = run(["dpkg-deb", "-f", debs[0], "Depends"]).stdout
        for dep in ("libavcodec", "libavformat", "libswscale", "libopencv-core", "libstdc++6", "python3"):
            self.assertIn(dep, deps)
        self.assertNotIn("onnxruntime", deps)  # the package's own copy
        files = set(re.findall(r"\./(\S+)", run(["dpkg-deb", "-c", debs[0]]).stdout))
        for f in ("usr/bin/glyphwipe", "usr/include/glyphwipe.h", "usr/lib/liborvantix-glyphwipe.so.0",
                  "usr/lib/libonnxruntime.so.1", "usr/lib/pkgconfig/orvantix-glyphwipe.pc",
                  "usr/lib/cmake/orvantix-glyphwipe/orvantix-glyphwipeConfig.cmake",
                  "usr/share/man/man1/glyphwipe.1", "usr/lib/python3/dist-packages/glyphwipe/__init__.py",
                  "usr/share/orvantix-glyphwipe/models/" + S.DET_MODEL,
                  "usr/share/orvantix-glyphwipe/models/" + S.FILL_MODEL):
            self.assertIn(f, files)

        root = os.path.join(d, "root")
        r = run(["dpkg-deb", "-x", debs[0], root])
        self.assertEqual(r.returncode, 0, r.stderr)
        tool = os.path.join(root, "usr", "bin", "glyphwipe")
        r = run([tool, "--version"], env=clean_env())
        self.assertEqual((r.returncode, r.stdout), (0, tool_version()), r.stderr)
        image = S.make_image(os.path.join(d, "in.png"), 480, 160, S.TEXT)
        out = os.path.join(d, "clean.png")
        r = run([tool, "clean", image, out], env=clean_env())  # the package's own models
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.getsize(out) > 0)
        site = os.path.join(root, "usr", "lib", "python3", "dist-packages")
        r = run(["/usr/bin/python3", "-c", "import glyphwipe as gw; print(gw.library_path())"],
                env=clean_env(PYTHONPATH=site))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.realpath(r.stdout.strip()).startswith(os.path.realpath(root) + os.sep), r.stdout)


if __name__ == "__main__":
    unittest.main()
