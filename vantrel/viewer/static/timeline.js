// The timeline: the current result's events over time as bars stacked by event class, under a
// time axis with ticks in the zone shown, and as an option a lane per process; dragging across
// the bars keeps the events of the buckets it covers.
import {$, api, element, numberText} from "./util.js";
import {state} from "./state.js";
import {timeRule} from "./filtertext.js";

const SVG = "http://www.w3.org/2000/svg";
const MIN_HEIGHT = 260;
const AXIS_PX = 22;      // room under the bars for the time labels
const BAR_PX = 6;        // about one bucket per this many pixels
const MIN_BUCKETS = 10;
const MAX_BUCKETS = 400;
const LANE_PX = 18;
const TICK_PX = 110;     // at least this far apart
const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;
// Round steps between ticks, in milliseconds.
const TICK_STEPS_MS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10_000, 15_000, 30_000,
  MINUTE_MS, 2 * MINUTE_MS, 5 * MINUTE_MS, 10 * MINUTE_MS, 15 * MINUTE_MS, 30 * MINUTE_MS,
  3_600_000, 7_200_000, 3 * 3_600_000, 6 * 3_600_000, 12 * 3_600_000, DAY_MS, 2 * DAY_MS, 7 * DAY_MS, 30 * DAY_MS];
// The colour of each event class's part of a bar.
const CLASS_COLORS = {"File System": "#4e79d6", "Registry": "#e0892b", "Network": "#2e9e6a", "Process": "#b05cc4", "Profiling": "#9aa3ad"};
const OTHER_COLOR = "#c2c8cf";
const hooks = {narrow: () => {}, onError: () => {}};

function svgElement(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

export function setUpTimeline(given) {
  Object.assign(hooks, given);
  $("timeline-lanes").addEventListener("change", () => { if (state.result) showTimeline(); });
}

export async function showTimeline() {
  const body = $("timeline-body");
  const r = state.result;
  const width = Math.max(300, body.clientWidth - 16);
  const buckets = Math.max(MIN_BUCKETS, Math.min(MAX_BUCKETS, Math.floor(width / BAR_PX)));
  const perProcess = $("timeline-lanes").checked;
  body.replaceChildren(element("p", "hint", "Loading…"));
  const reply = await api(`/api/results/${r.handle}/histogram?buckets=${buckets}${perProcess ? "&lanes=process" : ""}`);
  if (state.result !== r) return;
  if (!reply.ok) { hooks.onError(reply.body.error); return; }
  const shown = reply.body;
  if (shown.start === null) { body.replaceChildren(element("p", "hint", "No dated event in this result.")); return; }
  const height = Math.max(MIN_HEIGHT, body.clientHeight - 120 - (shown.lanes ? shown.lanes.length * LANE_PX : 0));
  const parts = [caption(shown), legend(shown.series), chart(shown, width, height)];
  if (shown.lanes) parts.push(laneChart(shown, width));
  parts.push(element("p", "hint", "Drag across the bars to keep only the events of that time range."));
  body.replaceChildren(...parts);
}

function caption(shown) {
  const seconds = shown.bucket_seconds;
  const span = seconds >= 1 ? `${seconds.toFixed(2)} s` : `${(seconds * 1000).toFixed(3)} ms`;
  return element("p", "caption",
    `${numberText(shown.total)} events from ${shown.start} to ${shown.end} · ${shown.counts.length} bars of ${span}`);
}

function legend(series) {
  const box = element("div", "legend");
  for (const {name, counts} of series) {
    const item = box.appendChild(element("span", "key"));
    const swatch = item.appendChild(element("span", "swatch"));
    swatch.style.background = classColor(name);
    item.appendChild(element("span", null, `${name} (${numberText(counts.reduce((a, b) => a + b, 0))})`));
  }
  return box;
}

const classColor = (name) => CLASS_COLORS[name] || OTHER_COLOR;

// --- the time axis --------------------------------------------------------------------------

// The least step between ticks that leaves them TICK_PX apart, among the round steps.
function tickStep(msPerPx) {
  const least = msPerPx * TICK_PX;
  return TICK_STEPS_MS.find((step) => step >= least) || TICK_STEPS_MS[TICK_STEPS_MS.length - 1];
}

const two = (n) => String(n).padStart(2, "0");

// A tick's text in the zone of the times shown: the date where a day begins (or for steps of
// days), seconds where the step is shorter than a minute, milliseconds below a second.
function tickText(ms, step, tzOffset) {
  const at = new Date(ms + tzOffset * 1000);
  const day = `${at.getUTCFullYear()}-${two(at.getUTCMonth() + 1)}-${two(at.getUTCDate())}`;
  if (step >= DAY_MS) return day;
  let text = `${two(at.getUTCHours())}:${two(at.getUTCMinutes())}`;
  if (step < MINUTE_MS) text += `:${two(at.getUTCSeconds())}`;
  if (step < 1000) text += `.${String(at.getUTCMilliseconds()).padStart(3, "0")}`;
  return text;
}

function axis(svg, shown, width, plot) {
  const msPerPx = (shown.bucket_ms * shown.counts.length) / width;
  const step = tickStep(msPerPx);
  const zoneMs = shown.tz_offset * 1000;
  // Ticks fall on round times of the zone shown, not of UTC.
  let tick = Math.ceil((shown.start_ms + zoneMs) / step) * step - zoneMs;
  const end = shown.start_ms + msPerPx * width;
  for (; tick <= end; tick += step) {
    const x = (tick - shown.start_ms) / msPerPx;
    svg.appendChild(svgElement("line", {x1: x, y1: plot, x2: x, y2: plot + 5, class: "tick"}));
    // Labels at the edges stay inside the chart.
    const anchor = x < TICK_PX / 2 ? "start" : x > width - TICK_PX / 2 ? "end" : "middle";
    const label = svgElement("text", {x, y: plot + 16, "text-anchor": anchor, class: "label tick-label"});
    label.textContent = tickText(tick, step, shown.tz_offset);
    svg.appendChild(label);
  }
}

// --- the bars -------------------------------------------------------------------------------

function chart(shown, width, HEIGHT) {
  const counts = shown.counts;
  const most = Math.max(1, ...counts);
  const slot = width / counts.length;
  const plot = HEIGHT - AXIS_PX;
  const scale = (plot - 14) / most;
  const svg = svgElement("svg", {width, height: HEIGHT, viewBox: `0 0 ${width} ${HEIGHT}`, preserveAspectRatio: "none", class: "chart"});
  svg.appendChild(svgElement("line", {x1: 0, y1: plot + 0.5, x2: width, y2: plot + 0.5, class: "axis"}));
  counts.forEach((count, i) => {
    if (!count) return;
    const group = svg.appendChild(svgElement("g", {class: "bar"}));
    let top = plot;
    const parts = [];
    for (const {name, counts: own} of shown.series) {
      if (!own[i]) continue;
      const h = Math.max(1, own[i] * scale);
      top -= h;
      group.appendChild(svgElement("rect", {x: i * slot + 0.5, y: top, width: Math.max(1, slot - 1), height: h, fill: classColor(name)}));
      parts.push(`${name}: ${numberText(own[i])}`);
    }
    const tip = svgElement("title", {});
    tip.textContent = `${shown.spans[i][0]} – ${shown.spans[i][1]}: ${numberText(count)} events\n${parts.join("\n")}`;
    group.appendChild(tip);
  });
  axis(svg, shown, width, plot);
  const top = svgElement("text", {x: 4, y: 11, class: "label"});
  top.textContent = `${numberText(most)} events`;
  svg.appendChild(top);
  const band = svg.appendChild(svgElement("rect", {x: 0, y: 0, width: 0, height: plot, class: "band"}));
  band.style.display = "none";
  dragToSelect(svg, band, slot, counts.length, shown.spans);
  return svg;
}

// A lane per process (the busiest): each bar's shade says how many of its events fell there.
function laneChart(shown, width) {
  const slot = width / shown.counts.length;
  const height = shown.lanes.length * LANE_PX;
  const svg = svgElement("svg", {width, height, viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: "none", class: "lanes"});
  shown.lanes.forEach((lane, row) => {
    const most = Math.max(1, ...lane.counts);
    const y = row * LANE_PX;
    const group = svg.appendChild(svgElement("g", {class: "lane"}));
    group.dataset.process = String(lane.process_index);
    group.appendChild(svgElement("rect", {x: 0, y, width, height: LANE_PX - 1, class: "lane-back"}));
    lane.counts.forEach((count, i) => {
      if (!count) return;
      const cell = svgElement("rect", {x: i * slot, y, width: Math.max(1, slot), height: LANE_PX - 1, class: "cell", "fill-opacity": 0.25 + 0.75 * (count / most)});
      const tip = svgElement("title", {});
      tip.textContent = `${lane.name}: ${numberText(count)} events, ${shown.spans[i][0]} – ${shown.spans[i][1]}`;
      cell.appendChild(tip);
      group.appendChild(cell);
    });
    const label = svgElement("text", {x: 4, y: y + LANE_PX - 6, class: "lane-label"});
    label.textContent = `${lane.name} · ${numberText(lane.counts.reduce((a, b) => a + b, 0))}`;
    group.appendChild(label);
  });
  return svg;
}

function dragToSelect(svg, band, slot, buckets, spans) {
  const bucketAt = (event) => {
    const x = event.clientX - svg.getBoundingClientRect().left;
    return Math.max(0, Math.min(buckets - 1, Math.floor(x / slot)));
  };
  let from = null;
  const paint = (to) => {
    const low = Math.min(from, to);
    const high = Math.max(from, to);
    band.setAttribute("x", String(low * slot));
    band.setAttribute("width", String((high - low + 1) * slot));
    band.style.display = "";
    return [low, high];
  };
  svg.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    from = bucketAt(e);
    svg.setPointerCapture(e.pointerId);
    paint(from);
  });
  svg.addEventListener("pointermove", (e) => { if (from !== null) paint(bucketAt(e)); });
  svg.addEventListener("pointerup", (e) => {
    if (from === null) return;
    const [low, high] = paint(bucketAt(e));
    from = null;
    hooks.narrow(timeRule(spans[low][0], spans[high][1]));
  });
}
