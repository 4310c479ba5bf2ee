// The timeline: the current result's events over time as bars; dragging across the bars
// keeps the events of the buckets it covers.
import {$, api, element, numberText} from "./util.js";
import {state} from "./state.js";
import {timeRule} from "./filtertext.js";

const SVG = "http://www.w3.org/2000/svg";
const MIN_HEIGHT = 260;
const AXIS_PX = 22;      // room under the bars for the time labels
const BAR_PX = 6;        // about one bucket per this many pixels
const MIN_BUCKETS = 10;
const MAX_BUCKETS = 400;
const hooks = {narrow: () => {}, onError: () => {}};

function svgElement(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

export function setUpTimeline(given) {
  Object.assign(hooks, given);
}

export async function showTimeline() {
  const body = $("timeline-body");
  const r = state.result;
  const width = Math.max(300, body.clientWidth - 16);
  const buckets = Math.max(MIN_BUCKETS, Math.min(MAX_BUCKETS, Math.floor(width / BAR_PX)));
  body.replaceChildren(element("p", "hint", "Loading…"));
  const reply = await api(`/api/results/${r.handle}/histogram?buckets=${buckets}`);
  if (state.result !== r) return;
  if (!reply.ok) { hooks.onError(reply.body.error); return; }
  const shown = reply.body;
  if (shown.start === null) { body.replaceChildren(element("p", "hint", "No dated event in this result.")); return; }
  const height = Math.max(MIN_HEIGHT, body.clientHeight - 90);
  body.replaceChildren(caption(shown), chart(shown, width, height), element("p", "hint",
    "Drag across the bars to keep only the events of that time range."));
}

function caption(shown) {
  const seconds = shown.bucket_seconds;
  const span = seconds >= 1 ? `${seconds.toFixed(2)} s` : `${(seconds * 1000).toFixed(3)} ms`;
  return element("p", "caption",
    `${numberText(shown.total)} events from ${shown.start} to ${shown.end} · ${shown.counts.length} bars of ${span}`);
}

function chart(shown, width, HEIGHT) {
  const counts = shown.counts;
  const most = Math.max(1, ...counts);
  const slot = width / counts.length;
  const plot = HEIGHT - AXIS_PX;
  const svg = svgElement("svg", {width, height: HEIGHT, viewBox: `0 0 ${width} ${HEIGHT}`, class: "chart"});
  svg.appendChild(svgElement("line", {x1: 0, y1: plot + 0.5, x2: width, y2: plot + 0.5, class: "axis"}));
  counts.forEach((count, i) => {
    const h = count ? Math.max(1, (count / most) * (plot - 14)) : 0;
    const bar = svgElement("rect", {x: i * slot + 0.5, y: plot - h, width: Math.max(1, slot - 1), height: h, class: "bar"});
    const tip = svgElement("title", {});
    tip.textContent = `${shown.spans[i][0]} – ${shown.spans[i][1]}: ${numberText(count)} events`;
    bar.appendChild(tip);
    svg.appendChild(bar);
  });
  const label = (x, text, anchor) => {
    const node = svgElement("text", {x, y: HEIGHT - 6, "text-anchor": anchor, class: "label"});
    node.textContent = text;
    svg.appendChild(node);
  };
  label(2, shown.start, "start");
  label(width - 2, shown.end, "end");
  const top = svgElement("text", {x: 4, y: 11, class: "label"});
  top.textContent = `${numberText(most)} events`;
  svg.appendChild(top);
  const band = svg.appendChild(svgElement("rect", {x: 0, y: 0, width: 0, height: plot, class: "band"}));
  band.style.display = "none";
  dragToSelect(svg, band, slot, counts.length, shown.spans);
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
