// The batch command: every image and video of a folder cleaned into another
// folder with one start of the models, one line per file, and a summary.
#include "cli.h"
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "glyphwipe.h"

// One input of the batch. `video` picks the call that cleans it (run_video_call or run_image_call)
// and how its output name is formed.
typedef struct BatchFile {
    std::string name;  /* as in IN_DIR */
    std::string in, out;
    bool video;
} BatchFile;

/* The images and videos of IN_DIR by name, subfolders and hidden files left
 * out, each with its output: images keep their name (and format), videos
 * become NAME.mp4. */
static bool list_media(const std::string &in_dir, const std::string &out_dir, std::vector<BatchFile> *files)
{
    DIR *d = opendir(in_dir.c_str());
    if (!d) {
        fail("cannot read %s: %s", in_dir.c_str(), strerror(errno));
        return false;
    }
    // readdir returns entries in no set order. The sort below fixes the "[k/N]" numbering and
    // decides which file keeps a shared output name.
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        BatchFile f;
        f.name = e->d_name;
        MediaKind kind = media_kind(f.name);
        if (f.name[0] == '.' || kind == MEDIA_OTHER)
            continue;
        f.in = join(in_dir, f.name);
        // A folder whose name ends in a media extension is still left out.
        if (is_dir(f.in))
            continue;
        f.video = kind == MEDIA_VIDEO;
        // A video's extension after its last dot becomes ".mp4", so "clip.mkv" is written as
        // OUT_DIR/clip.mp4.
        f.out = join(out_dir, f.video ? f.name.substr(0, f.name.rfind('.')) + ".mp4" : f.name);
        files->push_back(f);
    }
    closedir(d);
    std::sort(files->begin(), files->end(), [](const BatchFile &a, const BatchFile &b) { return a.name < b.name; });
    return true;
}

static bool same_folder(const std::string &a, const std::string &b) { return gw_same_file(a.c_str(), b.c_str()) != 0; }

int cmd_batch(const Cli *c)
{
    if (c->args.size() != 3)
        usage_error("batch takes IN_DIR and OUT_DIR");
    const std::string in_dir = c->args[1], out_dir = c->args[2];
    if (!is_dir(in_dir)) {
        struct stat st;
        // If stat succeeds, the path exists but is not a folder, so ENOTDIR is reported; otherwise
        // stat's own errno is.
        fail("cannot read %s: %s", in_dir.c_str(), strerror(stat(in_dir.c_str(), &st) == 0 ? ENOTDIR : errno));
        return EXIT_FAIL;
    }
    // Checked before listing, so cleaned files never replace or join the inputs being read.
    if (same_folder(in_dir, out_dir))
        usage_error("OUT_DIR %s is IN_DIR: give another folder for the cleaned files", out_dir.c_str());
    std::vector<BatchFile> files;
    if (!list_media(in_dir, out_dir, &files))
        return EXIT_FAIL;
    if (files.empty()) {
        fail("no images or videos in %s", in_dir.c_str());
        return EXIT_FAIL;
    }
    if (!make_dirs(out_dir))
        return EXIT_FAIL;

    const double t0 = now_s();
    // The engine is started only for the first file that passes its checks. A batch whose files
    // are all skipped or refused never loads the models, and cleanup runs only when it was
    // started.
    bool started = false;
    int cleaned = 0, skipped = 0;
    std::vector<std::string> failed;
    std::set<std::string> outputs;
    for (size_t i = 0; i < files.size(); i++) {
        const BatchFile &f = files[i];
        const char *in = f.in.c_str(), *out = f.out.c_str();
        char prefix[48];
        snprintf(prefix, sizeof prefix, "[%zu/%zu] ", i + 1, files.size());
        // Files come in sorted order, so the first to claim an output keeps it. With a.mkv before
        // a.mov, a.mov is counted as failed.
        if (!outputs.insert(f.out).second) { /* a.mov after a.mkv: both would be a.mp4 */
            fail("%s%s: not cleaned: %s is the output of another file", prefix, f.name.c_str(), out);
            failed.push_back(f.name);
            continue;
        }
        struct stat st;
        // An existing output is counted as skipped, not failed, unless --force is given.
        if (!c->force && stat(out, &st) == 0) {
            skipped++;
            if (!c->quiet)
                fprintf(stderr, "glyphwipe: %sskipped %s: %s exists (--force replaces it)\n", prefix, in, out);
            continue;
        }
        // check_input and check_output print through fail. Their lines carry "[k/N] " here, and
        // the prefix is cleared right after so it does not leak onto later messages.
        g_fail_prefix = prefix;  /* every failure line of this file */
        if (!check_input(in) || !check_output(in, out, c->force)) {
            g_fail_prefix = "";
            failed.push_back(f.name);
            continue;
        }
        g_fail_prefix = "";
        if (!started && !engine_start(c, NULL))
            return EXIT_FAIL;
        started = true;
        if (g_signal)
            return interrupted_exit();

        // A per-file copy of the command line whose label makes the progress line read "[k/N]
        // name". `label` owns that text for the whole call.
        Cli file_cli = *c;
        std::string label = prefix + f.name;
        file_cli.label = label.c_str();
        double secs = 0;
        g_fail_prefix = prefix;
        int status = write_output(in, out, &file_cli, c->force, f.video ? run_video_call : run_image_call, &secs);
        g_fail_prefix = "";
        // On a signal or cancel, the batch ends at once; interrupted_exit removes the temporary
        // output and releases the engine.
        if (status == INTERRUPTED)
            return interrupted_exit();
        if (status != EXIT_OK) {
            failed.push_back(f.name);
            continue;
        }
        cleaned++;
        report_written(c, prefix, out, f.video, secs);
    }
    if (started)
        glyphwipe_cleanup();

    // Exit status is 0 only when no file failed; skipped files do not count as failures.
    if (failed.empty()) {
        if (!c->quiet)
            fprintf(stderr, "glyphwipe: batch done: %d cleaned, %d skipped, in %.1f s\n", cleaned, skipped,
                    now_s() - t0);
        return EXIT_OK;
    }
    std::string names;
    // Lists each failed file's name, comma-separated, in the sorted order in which the files were
    // worked on.
    for (const std::string &n : failed)
        names += (names.empty() ? "" : ", ") + n;
    fail("batch: %zu of %zu files failed (%s); %d cleaned, %d skipped", failed.size(), files.size(), names.c_str(),
         cleaned, skipped);
    return EXIT_FAIL;
}
