// web page: the one page the web server serves, whole (markup, style and script).
//
// The server puts the live document of the moment it serves the page in
// place of its @FIRST@ marker, which the page shows at once; it then opens /events (server-sent
// events, web_server.h's live document) and for every message redraws, per device: its heading
// (place, tuned frequency, serial, gain, correction, state), the spectrum (the mean power of each
// 1250 Hz bin, the scale following the band's own floor and peak) with every channel's window
// marked at its place and named, a waterfall line (newest at the top) when a new average has come,
// and the channels' table; then the last event lines and the version. Nothing is fetched from
// anywhere else.
#include <cstddef>

// Holds the browser side of the monitor as one string constant, with its length, for
// web_server.cpp to send. Data has one way in: show takes the document parsed from the first
// script element, then the one in each /events message, passing devices to draw and channels to
// row_of. The devices table, keyed by place, keeps each device's section, rows, scale and last
// block count between documents, so a redraw reuses them. The scale moves a fifth of the way to
// its new target each time: 40 dB aiming at 50 becomes 42. If the marker stayed unreplaced,
// parsing it would throw and connect would not run.
extern const char web_page_text[];
// In C++ a const object at namespace scope has internal linkage unless an earlier declaration says
// extern. Without these two declarations the definitions below would be private to this file, and
// web_server.cpp, which repeats the same declarations, would not link. The length is exported
// beside the text because the array has no bound in the other file, so sizeof cannot be applied
// there. A change of type here has to be made in both places, as the compiler does not compare
// them across files.
extern const size_t web_page_length;

const char web_page_text[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>amcast</title>
<style>
body{font:14px/1.35 system-ui,sans-serif;margin:0 1em;background:#f4f4f2;color:#111}
h1{font-size:1.3em;margin:.5em 0}
h2{font-size:1.05em;margin:.3em 0}
section.device{background:#fff;border:1px solid #ccc;border-radius:6px;padding:.5em;margin:.6em 0}
canvas{display:block;width:100%;max-width:1024px;background:#000;image-rendering:pixelated}
.axis{display:flex;justify-content:space-between;max-width:1024px;font-size:.8em;color:#555}
table{border-collapse:collapse;margin-top:.4em}
td,th{padding:.1em .6em;text-align:left;border-bottom:1px solid #eee;white-space:nowrap}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.state-streaming{color:#070}.state-lost,.state-wedged{color:#b00;font-weight:bold}
.squelch-open{color:#070;font-weight:bold}.squelch-closed{color:#777}
.stream-up{color:#070}.stream-down{color:#b00;font-weight:bold}
#events{background:#fff;border:1px solid #ccc;padding:.4em;font:12px monospace;white-space:pre-wrap;max-height:16em;overflow:auto}
#link{color:#b00}
</style></head>
<body>
<h1>amcast <span id="version"></span> <small id="link">connecting&hellip;</small></h1>
<div id="devices"></div>
<h2>Events</h2>
<div id="events"></div>
<p><small>Updated <span id="time">never</span>. Spectrum: mean power per 1250 Hz bin of each block (125 ms), half-decibel steps; marked: each channel's window.</small></p>
<script id="first" type="application/json">@FIRST@</script>
<script>
"use strict";
const devices = {};
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function mhz(hz) { return (hz / 1e6).toFixed(4) + " MHz"; }
function make_device(d) {
  const s = el("section", "device");
  s.dataset.place = d.place;
  const h = el("h2");
  const state = el("span", "state");
  h.append(el("span", "title"), " ", state);
  const spectrum = el("canvas", "spectrum"); spectrum.width = 1024; spectrum.height = 160;
  const waterfall = el("canvas", "waterfall"); waterfall.width = 1024; waterfall.height = 200;
  const axis = el("div", "axis");
  const none = el("p", "nospectrum", "No spectrum for this device (its channels are not on the FFT channelizer).");
  none.hidden = true;
  const table = el("table", "channels");
  const head = el("tr");
  for (const t of ["Frequency", "Mount", "Level", "Noise floor", "Squelch", "Stream", "Bytes sent"]) head.append(el("th", "", t));
  table.append(head);
  s.append(h, spectrum, waterfall, axis, none, table);
  document.getElementById("devices").append(s);
  const wctx = waterfall.getContext("2d");
  wctx.fillStyle = "#000"; wctx.fillRect(0, 0, waterfall.width, waterfall.height);
  return {section: s, title: h.querySelector(".title"), state, spectrum, waterfall, axis, none, table,
          rows: {}, blocks: 0, low: null, high: null, axis_for: null};
}
function decode(b64) {
  const raw = atob(b64), out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
function colour(v) { // 0..1 -> dark blue, blue, yellow, white
  const r = Math.min(255, Math.max(0, 510 * v - 170)), g = Math.min(255, Math.max(0, 400 * v - 100));
  const b = v < 0.5 ? 90 + 330 * v : Math.max(0, 255 - 510 * (v - 0.5)) + (v > 0.85 ? 1200 * (v - 0.85) : 0);
  return [r, g, Math.min(255, b)];
}
function draw(dev, d) {
  const sp = d.spectrum;
  dev.spectrum.hidden = dev.waterfall.hidden = dev.axis.hidden = !d.has_spectrum;
  dev.none.hidden = d.has_spectrum;
  if (dev.axis_for !== d.center_freq) {
    dev.axis_for = d.center_freq;
    dev.axis.replaceChildren();
    for (let k = -4; k <= 4; k++) dev.axis.append(el("span", "", mhz(d.center_freq + k * 320000)));
  }
  if (!sp) return;
  const half = decode(sp.db), w = dev.spectrum.width, h = dev.spectrum.height;
  const db = new Float32Array(w);
  for (let x = 0; x < w; x++) db[x] = Math.max(half[2 * x], half[2 * x + 1]) / 2;
  const sorted = Array.from(db).sort((a, b) => a - b);
  const low = sorted[Math.floor(w * 0.1)] - 6, high = Math.max(sorted[w - 1] + 3, low + 30);
  dev.low = dev.low === null ? low : dev.low + 0.2 * (low - dev.low);
  dev.high = dev.high === null ? high : dev.high + 0.2 * (high - dev.high);
  const y_of = v => h - (v - dev.low) / (dev.high - dev.low) * h;
  const c = dev.spectrum.getContext("2d");
  c.fillStyle = "#000"; c.fillRect(0, 0, w, h);
  c.strokeStyle = "#333"; c.lineWidth = 1;
  for (let v = Math.ceil(dev.low / 10) * 10; v < dev.high; v += 10) {
    const y = Math.round(y_of(v)) + 0.5; c.beginPath(); c.moveTo(0, y); c.lineTo(w, y); c.stroke();
    c.fillStyle = "#777"; c.font = "10px sans-serif"; c.fillText(v + " dB", 2, y - 2);
  }
  d.channels.forEach(ch => {
    const x0 = (ch.offset_hz - ch.width_hz / 2 + 1280000) / 2500, x1 = (ch.offset_hz + ch.width_hz / 2 + 1280000) / 2500;
    const xw = Math.max(3, x1 - x0);
    c.fillStyle = ch.squelch === "open" ? "rgba(0,255,0,0.35)" : "rgba(255,80,80,0.3)";
    c.fillRect(x0 - (xw - (x1 - x0)) / 2, 0, xw, h);
    c.fillStyle = "#ddd"; c.font = "10px sans-serif"; c.fillText(ch.mount, x0 + 3, 12);
  });
  c.strokeStyle = "#ff0"; c.beginPath();
  for (let x = 0; x < w; x++) { const y = y_of(db[x]); if (x) c.lineTo(x + 0.5, y); else c.moveTo(0.5, y); }
  c.stroke();
  if (d.state !== "streaming") {
    c.fillStyle = "rgba(0,0,0,0.55)"; c.fillRect(0, 0, w, h);
    c.fillStyle = "#f66"; c.font = "bold 16px sans-serif";
    c.fillText("no samples (" + d.state + "): the last spectrum", 12, h / 2);
  }
  if (sp.blocks !== dev.blocks) {
    dev.blocks = sp.blocks;
    const wc = dev.waterfall.getContext("2d"), wh = dev.waterfall.height;
    wc.drawImage(dev.waterfall, 0, 0, w, wh - 1, 0, 1, w, wh - 1);
    const line = wc.createImageData(w, 1);
    for (let x = 0; x < w; x++) {
      const [r, g, b] = colour(Math.min(1, Math.max(0, (db[x] - dev.low) / (dev.high - dev.low))));
      line.data[4 * x] = r; line.data[4 * x + 1] = g; line.data[4 * x + 2] = b; line.data[4 * x + 3] = 255;
    }
    wc.putImageData(line, 0, 0);
  }
}
function row_of(dev, ch, i) {
  let r = dev.rows[i];
  if (!r) {
    r = el("tr", "channel");
    for (const c of ["frequency num", "mount", "level num", "floor num", "squelch", "stream", "bytes num"]) r.append(el("td", c));
    dev.table.append(r); dev.rows[i] = r;
  }
  r.dataset.mount = ch.mount;
  return r;
}
function show(doc) {
  document.getElementById("version").textContent = doc.version;
  document.getElementById("time").textContent = doc.time;
  for (const d of doc.devices) {
    const dev = devices[d.place] || (devices[d.place] = make_device(d));
    dev.title.textContent = "Device " + d.place + " \u00b7 " + mhz(d.center_freq) + " \u00b7 serial " +
      (d.serial || "(none)") + " \u00b7 gain " + (d.gain / 10).toFixed(1) + " dB \u00b7 correction " + d.correction + " Hz \u00b7";
    dev.state.textContent = d.state; dev.state.className = "state state-" + d.state;
    dev.section.dataset.state = d.state;
    draw(dev, d);
    d.channels.forEach((ch, i) => {
      const r = row_of(dev, ch, i), cells = r.children;
      cells[0].textContent = mhz(ch.frequency);
      cells[1].textContent = "/" + ch.mount;
      cells[2].textContent = ch.level === null ? "" : ch.level.toFixed(1);
      cells[3].textContent = ch.noise_floor === null ? "" : ch.noise_floor.toFixed(1);
      cells[4].textContent = ch.squelch; cells[4].className = "squelch squelch-" + ch.squelch;
      cells[5].textContent = ch.stream === "up" ? "up" : "down: " + ch.reason;
      cells[5].className = "stream stream-" + ch.stream;
      cells[6].textContent = ch.bytes_sent.toLocaleString("en");
      r.dataset.squelch = ch.squelch; r.dataset.stream = ch.stream;
    });
  }
  const ev = document.getElementById("events");
  ev.textContent = doc.events.map(e => e.text).join("\n");
}
function connect() {
  const source = new EventSource("/events");
  const link = document.getElementById("link");
  source.onmessage = m => { link.textContent = ""; show(JSON.parse(m.data)); };
  source.onerror = () => { link.textContent = "connection lost, retrying\u2026"; };
}
const first = JSON.parse(document.getElementById("first").textContent);
if (first) show(first);
connect();
</script>
</body></html>
)PAGE";

// One less than the array's size, because the terminating zero is not part of the page. The server
// relies on this being the exact byte count: what it copies after the marker is this length less
// the bytes before the marker and the marker's own seven. One too many would put a zero byte at
// the end of the answer, one too few would cut the markup. sizeof counts bytes, not characters,
// and follows each edit of the page, so there is no figure to keep up to date by hand.
const size_t web_page_length = sizeof web_page_text - 1;
