// The page: file list, picture and preview, band, settings, and the job.
// Plain JavaScript; every state-changing request carries the page's token.
"use strict";

const $ = (id) => document.getElementById(id);
const TOKEN = document.querySelector('meta[name="glyphwipe-token"]').content;
const ICONS = { folder: "\u25B8", video: "\u25B6", image: "\u25A3", other: "\u00B7" };

const state = {
  dir: "", input: null,          // {path, kind, width, height, duration, fps}
  boxes: [], previewWanted: null, previewDone: null, previewBusy: false, previewTimer: 0,
  polling: 0, config: {},
};

// --- requests ---------------------------------------------------------------------------
async function call(method, url, body, raw) {
  const opts = { method, headers: {} };
  if (method !== "GET") opts.headers["X-Glyphwipe-Token"] = TOKEN;
  if (raw) opts.body = raw;
  else if (body !== undefined) { opts.headers["Content-Type"] = "application/json"; opts.body = JSON.stringify(body); }
  let r;
  try { r = await fetch(url, opts); }
  catch (e) { throw new Error("The page lost its server: start python3 -m glyphwipe.ui again and reload."); }
  const type = r.headers.get("Content-Type") || "";
  const data = type.includes("json") ? await r.json() : null;
  if (!r.ok) {
    const text = data && data.error ? data.error : "the server answered " + r.status;
    // A sentence starts with a capital, unless it starts with a file's name.
    const capital = /^[a-z]+:?$/.test(text.split(" ")[0]) ? text.charAt(0).toUpperCase() + text.slice(1) : text;
    const err = new Error(capital + (/[.!?]$/.test(text) ? "" : "."));
    err.status = r.status;
    throw err;
  }
  return data;
}
const q = (params) => new URLSearchParams(params).toString();

// One error shown at a time; clearing with a source clears only that source's.
function showError(e, source) {
  const box = $("error");
  if (!e) {
    if (!source || box.dataset.source === source) { box.hidden = true; box.textContent = ""; }
    return;
  }
  box.textContent = e.message || String(e);
  box.dataset.source = source || "";
  box.hidden = false;
}

// --- files --------------------------------------------------------------------------------
async function listDir(dir) {
  const data = await call("GET", "/api/list?" + q({ dir }));
  state.dir = data.dir;
  const crumbs = $("crumbs");
  crumbs.replaceChildren();
  const parts = data.dir ? data.dir.split("/") : [];
  const add = (label, target) => {
    const b = document.createElement("button");
    b.type = "button"; b.textContent = label;
    b.addEventListener("click", () => listDir(target).catch(showError));
    crumbs.append(b, " / ");
  };
  add(state.config.root || "folder", "");
  const useFolder = $("use-folder");
  useFolder.disabled = !data.dir;  // the root cannot be cleaned into a folder inside itself
  useFolder.title = data.dir ? "Clean every image and video of " + data.dir
    : "Open a folder inside this one to clean it as a whole";
  parts.forEach((p, i) => add(p, parts.slice(0, i + 1).join("/")));
  const list = $("file-list");
  list.replaceChildren();
  if (data.dir) data.entries.unshift({ name: "..", path: parts.slice(0, -1).join("/"), kind: "up" });
  for (const e of data.entries) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.path = e.path; b.dataset.kind = e.kind;
    const icon = document.createElement("span");
    icon.className = "icon"; icon.textContent = e.kind === "up" ? "\u2191" : ICONS[e.kind];
    b.append(icon, document.createTextNode(e.name));
    if (e.kind === "other") b.disabled = true;
    if (state.input && state.input.path === e.path) b.setAttribute("aria-current", "true");
    b.addEventListener("click", () => {
      if (e.kind === "folder" || e.kind === "up") listDir(e.path).catch(showError);
      else choose(e.path).catch(showError);
    });
    li.append(b);
    list.append(li);
  }
  if (!list.children.length) {
    const li = document.createElement("li");
    li.className = "empty"; li.textContent = "No images or videos here.";
    list.append(li);
  }
}

function defaultOutput(path, kind) {
  const slash = path.lastIndexOf("/");
  const dir = slash >= 0 ? path.slice(0, slash + 1) : "";
  const base = path.slice(slash + 1);
  const dot = base.lastIndexOf(".");
  const stem = dot > 0 ? base.slice(0, dot) : base;
  if (kind === "video") return dir + stem + ".clean.mp4";
  if (kind === "image") return dir + stem + ".clean" + (dot > 0 ? base.slice(dot) : ".png");
  return dir + base + "-clean";
}

async function choose(path) {
  showError(null);
  const info = await call("GET", "/api/info?" + q({ path }));
  state.input = Object.assign({ path }, info);
  state.boxes = [];
  $("current").textContent = path || state.config.root;
  $("run").hidden = false;
  $("output-name").value = defaultOutput(path, info.kind);
  $("result").hidden = true;
  document.querySelectorAll("#file-list button").forEach((b) =>
    b.toggleAttribute("aria-current", b.dataset.path === path));
  if (info.kind === "folder") {
    $("viewer").hidden = true;
    $("meta").textContent = "folder: every image and video in it is cleaned";
    return;
  }
  $("viewer").hidden = false;
  $("meta").textContent = info.width + "\u00D7" + info.height +
    (info.kind === "video" ? " \u00B7 " + info.duration.toFixed(2) + " s \u00B7 " + info.fps + " pictures/s" : " \u00B7 image");
  const time = $("time");
  time.max = Math.max(0, info.duration - 1 / info.fps).toFixed(3);
  time.step = (1 / info.fps).toFixed(4);
  time.value = 0;
  $("time-row").hidden = info.kind !== "video";
  $("band-on").disabled = info.kind !== "video";
  $("band-on").parentElement.title = info.kind === "video" ? "" : "The band applies to videos: an image is cleaned wherever text is found.";
  $("after-img").removeAttribute("src");
  $("compare-img").removeAttribute("src");
  showPicture();
}

function currentTime() { return state.input && state.input.kind === "video" ? Number($("time").value) : 0; }

function showPicture() {
  const t = currentTime();
  $("time-label").textContent = t.toFixed(2) + " s";
  $("before-img").src = "/api/frame?" + q({ path: state.input.path, t: t.toFixed(3) });
  drawBoxes();
  schedulePreview();
}

// --- settings and band ------------------------------------------------------------------------
function settings() {
  const s = {};
  for (const el of $("settings").elements) {
    if (!el.name) continue;
    if (el.type === "checkbox") s[el.name] = el.checked;
    else if (el.value !== "") s[el.name] = el.tagName === "SELECT" ? el.value : Number(el.value);
  }
  return s;
}

function band() {
  if (!$("band-on").checked || !state.input || state.input.kind !== "video") return null;
  return [Number($("band-top").value), Number($("band-bottom").value)];
}

function setBand(top, bottom, on) {
  top = Math.round(Math.max(0, Math.min(99, top)));
  bottom = Math.round(Math.max(top + 1, Math.min(100, bottom)));
  $("band-top").value = top; $("band-bottom").value = bottom;
  if (on !== undefined) $("band-on").checked = on;
  const enabled = $("band-on").checked;
  $("band-top").disabled = $("band-bottom").disabled = !enabled;
  const el = $("band");
  el.hidden = !enabled;
  el.style.top = top + "%"; el.style.height = (bottom - top) + "%";
  el.setAttribute("aria-valuetext", top + " to " + bottom + " %");
  drawBoxes();
}

function drawBoxes() {
  const svg = $("overlay");
  svg.replaceChildren();
  if (!state.input || !state.input.width) return;
  svg.setAttribute("viewBox", "0 0 " + state.input.width + " " + state.input.height);
  const b = band();
  const y0 = b ? Math.floor(b[0] * state.input.height / 100) : 0;
  const y1 = b ? Math.floor(b[1] * state.input.height / 100) : state.input.height;
  const line = Math.max(2, state.input.width / 400);  // in the picture's pixels: 2 to 3 on screen
  for (const box of state.boxes) {
    const inBand = box.y < y1 && box.y + box.h > y0;
    // A dark outline under each box keeps it visible on light and dark pictures.
    for (const cls of ["halo", inBand ? "in" : "out"]) {
      const r = document.createElementNS("http://www.w3.org/2000/svg", "rect");
      for (const k of ["x", "y"]) r.setAttribute(k, box[k]);
      r.setAttribute("width", box.w); r.setAttribute("height", box.h);
      r.setAttribute("class", cls);
      r.setAttribute("stroke-width", cls === "halo" ? 2 * line : line);
      if (cls === "out") r.setAttribute("stroke-dasharray", 4 * line + " " + 3 * line);
      svg.append(r);
    }
  }
}

function bandDrag() {
  const pic = $("before-box"), el = $("band");
  let drag = null;
  const pct = (ev) => 100 * (ev.clientY - pic.getBoundingClientRect().top) / pic.getBoundingClientRect().height;
  pic.addEventListener("pointerdown", (ev) => {
    if (!state.input || state.input.kind !== "video") return;
    const top = Number($("band-top").value), bottom = Number($("band-bottom").value);
    let mode = "new";
    if (!el.hidden && ev.target.classList.contains("top")) mode = "top";
    else if (!el.hidden && ev.target.classList.contains("bottom")) mode = "bottom";
    else if (!el.hidden && ev.target === el) mode = "move";
    drag = { mode, start: pct(ev), top, bottom };
    if (mode === "new") setBand(drag.start, drag.start + 1, true);
    pic.setPointerCapture(ev.pointerId);
    ev.preventDefault();
  });
  pic.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    const p = pct(ev), d = p - drag.start;
    if (drag.mode === "move") {
      const h = drag.bottom - drag.top;
      const top = Math.max(0, Math.min(100 - h, drag.top + d));
      setBand(top, top + h);
    } else if (drag.mode === "top") setBand(Math.min(p, drag.bottom - 1), drag.bottom);
    else if (drag.mode === "bottom") setBand(drag.top, Math.max(p, drag.top + 1));
    else setBand(Math.min(p, drag.start), Math.max(p, drag.start));
  });
  const end = () => { if (drag) { drag = null; schedulePreview(); } };
  pic.addEventListener("pointerup", end);
  pic.addEventListener("pointercancel", end);
  el.addEventListener("keydown", (ev) => {
    const top = Number($("band-top").value), bottom = Number($("band-bottom").value);
    const step = ev.key === "ArrowUp" ? -1 : ev.key === "ArrowDown" ? 1 : 0;
    if (!step) return;
    ev.preventDefault();
    if (ev.shiftKey) setBand(top, bottom + step);
    else if (top + step >= 0 && bottom + step <= 100) setBand(top + step, bottom + step);
    schedulePreview();
  });
}

// --- preview ------------------------------------------------------------------------------------
function schedulePreview() {
  if (!state.input || state.input.kind === "folder") return;
  state.previewWanted = JSON.stringify({ path: state.input.path, t: currentTime(), band: band(), settings: settings() });
  clearTimeout(state.previewTimer);
  state.previewTimer = setTimeout(runPreview, 120);
}

async function runPreview() {
  if (state.previewBusy || state.previewWanted === state.previewDone) return;
  const wanted = state.previewWanted;
  state.previewBusy = true;
  $("preview-state").textContent = "Updating the preview\u2026";
  try {
    const r = await call("POST", "/api/preview", JSON.parse(wanted));
    if (wanted === state.previewWanted) {
      state.boxes = r.boxes;
      drawBoxes();
      $("after-img").src = r.after;
      $("after-img").dataset.settings = wanted;  // what the picture shows (read by tests and tools)
      $("compare-img").src = $("before-img").src;
      $("preview-state").textContent = r.boxes.length + " text box" + (r.boxes.length === 1 ? "" : "es") + " found";
      showError(null, "preview");
    }
    state.previewDone = wanted;
  } catch (e) {
    state.previewDone = wanted;
    $("preview-state").textContent = "";
    showError(e, "preview");
  } finally {
    state.previewBusy = false;
    if (state.previewWanted !== state.previewDone) runPreview();
  }
}

// --- the job --------------------------------------------------------------------------------------
const clock = (s) => (s >= 3600 ? Math.floor(s / 3600) + ":" : "") +
  String(Math.floor(s / 60) % 60).padStart(s >= 3600 ? 2 : 1, "0") + ":" + String(Math.floor(s % 60)).padStart(2, "0");

function showJob(job) {
  const running = job.state === "running";
  if (state.wasRunning && !running) { state.previewDone = null; schedulePreview(); }  // refused while busy
  state.wasRunning = running;
  $("status").textContent = running ? "Busy: cleaning " + job.input : "Ready";
  $("status").classList.toggle("busy", running);
  $("clean-btn").disabled = running;
  $("cancel-btn").disabled = !running;
  if (job.state === "idle") return;
  $("progress").value = job.percent;
  let text = Math.floor(job.percent) + " % \u00B7 " + clock(job.elapsed) + " elapsed";
  if (running) text += job.remaining == null ? "" : " \u00B7 about " + clock(job.remaining) + " left";
  else if (job.state === "done") text = "Done: 100 % in " + clock(job.elapsed);
  else if (job.state === "cancelled") text = "Cancelled after " + clock(job.elapsed) + "; nothing was written.";
  else if (job.state === "failed") text = "Failed after " + clock(job.elapsed) + ".";
  $("progress-text").textContent = text + (job.note ? " " + job.note : "");
  if (job.state === "failed" && job.error) showError(new Error(job.error));
  if (job.state === "done" && job.kind !== "folder") showResult(job);
  showSubtitles(job.subtitles);
}

function showResult(job) {
  const url = "/files/" + job.output.split("/").map(encodeURIComponent).join("/") + "?v=" + Date.now();
  $("result").hidden = false;
  $("result-link").textContent = job.output;
  $("result-link").href = url;
  $("result-video").hidden = job.kind !== "video";
  $("result-img").hidden = job.kind !== "image";
  if (job.kind === "video") $("result-video").src = url; else $("result-img").src = url;
}

function showSubtitles(cues) {
  const box = $("subs");
  box.hidden = !(state.config.subtitles && cues && cues.length);
  if (box.hidden) return;
  const list = $("subs-list");
  list.replaceChildren();
  for (const c of cues) {
    const li = document.createElement("li");
    const t = document.createElement("span");
    t.className = "t"; t.textContent = c.start + " \u2192 " + c.end;
    li.append(t, document.createTextNode(c.text));
    list.append(li);
  }
}

async function poll() {
  clearTimeout(state.polling);
  try {
    const job = await call("GET", "/api/job");
    showJob(job);
    if (job.state === "running") state.polling = setTimeout(poll, 400);
  } catch (e) { showError(e); }
}

async function startClean(ev) {
  ev.preventDefault();
  if (!state.input) return;
  showError(null);
  $("result").hidden = true;
  try {
    const job = await call("POST", "/api/clean", {
      path: state.input.path, output: $("output-name").value.trim(), band: band(),
      settings: settings(), replace: $("replace").checked });
    showJob(job);
    poll();
  } catch (e) { showError(e); }
}

// --- wiring -----------------------------------------------------------------------------------------
async function upload(file) {
  showError(null);
  if (file.size > state.config.upload_limit)
    throw new Error(file.name + " is larger than the upload limit of " + Math.round(state.config.upload_limit / 1e6) +
      " MB: put it into the folder instead.");
  $("preview-state").textContent = "Uploading " + file.name + "\u2026";
  const r = await call("POST", "/api/upload?" + q({ name: file.name }), undefined, file);
  await listDir("uploads");
  await choose(r.path);
}

function setView(mode) {
  $("stage").className = "stage " + mode;
  const slider = mode === "slider";
  $("compare").hidden = !slider;
  $("compare-img").hidden = $("compare-line").hidden = !slider;
  $("after-pane").querySelector("figcaption").textContent = slider ? "Before (left of the line) and after" : "After";
  updateCompare();
}

function updateCompare() {
  const v = Number($("compare").value);
  $("compare-img").style.clipPath = "inset(0 " + (100 - v) + "% 0 0)";
  $("compare-line").style.left = v + "%";
}

async function start() {
  state.config = await call("GET", "/api/config");
  bandDrag();
  $("time").addEventListener("input", () => { if (state.input) showPicture(); });
  $("band-on").addEventListener("change", () => { setBand(Number($("band-top").value), Number($("band-bottom").value)); schedulePreview(); });
  for (const id of ["band-top", "band-bottom"])
    $(id).addEventListener("change", () => { setBand(Number($("band-top").value), Number($("band-bottom").value)); schedulePreview(); });
  $("settings").addEventListener("change", schedulePreview);
  $("settings").addEventListener("submit", (ev) => ev.preventDefault());
  $("s-reset").addEventListener("click", () => { $("settings").reset(); schedulePreview(); });
  $("run-form").addEventListener("submit", startClean);
  $("cancel-btn").addEventListener("click", () => call("POST", "/api/cancel", {}).then(poll).catch(showError));
  $("use-folder").addEventListener("click", () => choose(state.dir).catch(showError));
  $("open-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    choose($("open-path").value.trim().replace(/^\.\//, "")).catch(showError);
  });
  $("upload").addEventListener("change", (ev) => {
    if (ev.target.files.length) upload(ev.target.files[0]).catch(showError).finally(() => { ev.target.value = ""; });
  });
  document.querySelectorAll('input[name="view"]').forEach((r) => r.addEventListener("change", () => setView(r.value)));
  $("compare").addEventListener("input", updateCompare);
  setBand(75, 100, false);
  await listDir("");
  showJob(state.config.job);
  if (state.config.job.state === "running") poll();
}

start().catch(showError);
