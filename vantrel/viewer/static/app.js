// The viewer page: a filter bar, a status line, an event table that fetches and draws only
// the rows in view, and the properties of the selected event. No libraries, no build step.
"use strict";

const ROW_PX = 22;            // must match --row in style.css
const BLOCK_ROWS = 100;       // rows fetched per request
const KEPT_BLOCKS = 60;       // blocks cached; the oldest go first
const MAX_SPACER_PX = 8e6;    // browsers cap element heights; beyond this the scroll is scaled
const COLUMNS = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text"];
const PAGE_ID = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2));

const $ = (id) => document.getElementById(id);
const numberText = (n) => n.toLocaleString("en-US");

const state = {
  logs: [],
  logId: 0,
  labels: {},
  result: null,     // {handle, count, total, ms}
  blocks: new Map(),  // block number -> rows (or null while being fetched)
  selected: -1,     // position in the result
};

async function api(path, options) {
  const response = await fetch(path, {credentials: "same-origin", ...options});
  let body = null;
  try { body = await response.json(); } catch (e) { body = {error: response.statusText}; }
  return {ok: response.ok, status: response.status, body};
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// --- filter and status -------------------------------------------------------------------

function showError(message, column) {
  const box = $("error");
  if (!message) { box.hidden = true; box.textContent = ""; return; }
  let text = message;
  if (column) {
    const filter = $("filter").value;
    text = `${message}\n${filter}\n${" ".repeat(column - 1)}^`;
  }
  box.textContent = text;
  box.hidden = false;
}

function showStatus() {
  const r = state.result;
  if (!r) return;
  $("status").textContent = `Showing ${numberText(r.count)} of ${numberText(r.total)} events · ${numberText(r.ms)} ms`;
}

async function runQuery() {
  $("status").textContent = "Filtering…";
  const reply = await api(`/api/logs/${state.logId}/query`, {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({filter: $("filter").value, page: PAGE_ID}),
  });
  if (reply.status === 409) return;  // a newer query of this page replaced it
  if (!reply.ok) {
    showError(reply.body.error, reply.body.column);
    $("status").textContent = "The filter was not applied.";
    return;
  }
  showError(null);
  state.result = {handle: reply.body.result, count: reply.body.count, total: reply.body.total, ms: reply.body.ms};
  state.blocks = new Map();
  state.selected = -1;
  $("scroller").scrollTop = 0;
  showStatus();
  layout();
  draw();
  showProperties(null);
}

// --- virtual table -----------------------------------------------------------------------

function layout() {
  const count = state.result ? state.result.count : 0;
  $("spacer").style.height = `${Math.min(count * ROW_PX, MAX_SPACER_PX)}px`;
}

// The first row in view and where the row layer sits, for the current scroll position.
function viewport() {
  const scroller = $("scroller");
  const count = state.result ? state.result.count : 0;
  const visible = Math.ceil(scroller.clientHeight / ROW_PX) + 1;
  const full = count * ROW_PX;
  if (full <= MAX_SPACER_PX) {
    const first = Math.floor(scroller.scrollTop / ROW_PX);
    return {first, visible, top: first * ROW_PX};
  }
  const room = Math.max(1, MAX_SPACER_PX - scroller.clientHeight);
  const fraction = Math.min(1, scroller.scrollTop / room);
  const first = Math.round(fraction * Math.max(0, count - visible + 1));
  return {first, visible, top: scroller.scrollTop};
}

function rowAt(position) {
  const rows = state.blocks.get(Math.floor(position / BLOCK_ROWS));
  return rows ? rows[position % BLOCK_ROWS] : undefined;
}

async function fetchBlock(block) {
  const r = state.result;
  state.blocks.set(block, null);
  const query = `offset=${block * BLOCK_ROWS}&limit=${BLOCK_ROWS}&columns=${COLUMNS.join(",")}`;
  const reply = await api(`/api/results/${r.handle}/rows?${query}`);
  if (state.result !== r) return;  // a newer query replaced the result
  if (!reply.ok) { state.blocks.delete(block); showError(reply.body.error); return; }
  state.blocks.set(block, reply.body.rows);
  while (state.blocks.size > KEPT_BLOCKS) state.blocks.delete(state.blocks.keys().next().value);
  draw();
}

function draw() {
  const layer = $("rows");
  layer.replaceChildren();
  const r = state.result;
  if (!r) return;
  const {first, visible, top} = viewport();
  layer.style.transform = `translateY(${top}px)`;
  const last = Math.min(r.count, first + visible);
  for (let position = first; position < last; position++) {
    const block = Math.floor(position / BLOCK_ROWS);
    if (!state.blocks.has(block)) fetchBlock(block);
    layer.appendChild(drawRow(position, rowAt(position)));
  }
}

function drawRow(position, row) {
  const line = element("div", "row");
  if (position % 2) line.classList.add("odd");
  if (position === state.selected) line.classList.add("selected");
  if (!row) line.classList.add("pending");
  for (const name of COLUMNS) {
    const value = row ? row[name] : "";
    line.appendChild(element("span", null, value));
  }
  line.title = row ? String(row.path || "") : "";
  line.addEventListener("click", () => select(position));
  return line;
}

function select(position) {
  const r = state.result;
  if (!r || position < 0 || position >= r.count) return;
  state.selected = position;
  const scroller = $("scroller");
  const {first, visible} = viewport();
  if (position < first) scroller.scrollTop -= (first - position) * ROW_PX;
  if (position >= first + visible - 1) scroller.scrollTop += (position - first - visible + 2) * ROW_PX;
  draw();
  const row = rowAt(position);
  if (row) loadProperties(row.event_index);
}

// --- properties --------------------------------------------------------------------------

async function loadProperties(eventIndex) {
  const reply = await api(`/api/logs/${state.logId}/events/${eventIndex}`);
  if (!reply.ok) { showError(reply.body.error); return; }
  showProperties(reply.body);
}

function propertyTable(pairs) {
  const table = element("table");
  for (const [key, value] of pairs) {
    const tr = element("tr");
    tr.appendChild(element("td", "key", key));
    const shown = value !== null && typeof value === "object" ? JSON.stringify(value) : value;
    tr.appendChild(element("td", null, shown));
    table.appendChild(tr);
  }
  return table;
}

function showProperties(details) {
  const panel = $("properties");
  panel.replaceChildren();
  if (!details) {
    panel.appendChild(element("p", "hint", "Select an event to see its properties."));
    return;
  }
  const event = details.event;
  panel.appendChild(element("h3", null, "Event"));
  panel.appendChild(propertyTable(Object.keys(event)
    .filter((k) => k !== "stacktrace" && k !== "stack_modules" && k !== "detail")
    .map((k) => [state.labels[k] || k, event[k]])));
  if (details.process) {
    panel.appendChild(element("h3", null, "Process"));
    panel.appendChild(propertyTable(Object.entries(details.process)));
  }
  panel.appendChild(element("h3", null, `Stack (${details.stack.length} frames)`));
  panel.appendChild(propertyTable(details.stack.map((f) => [String(f.depth), f.location])));
  panel.appendChild(element("h3", null, `Modules (${details.modules.length})`));
  panel.appendChild(propertyTable(details.modules.map((m) => [m.base_address, m.path])));
}

// --- start -------------------------------------------------------------------------------

function drawHead() {
  const head = $("head");
  head.replaceChildren(...COLUMNS.map((name) => element("span", null, state.labels[name] || name)));
}

async function start() {
  const [columns, logs] = await Promise.all([api("/api/columns"), api("/api/logs")]);
  if (!columns.ok || !logs.ok) {
    $("status").textContent = (logs.body && logs.body.error) || "The server refused the page.";
    return;
  }
  for (const c of columns.body.columns) state.labels[c.name] = c.label;
  state.logs = logs.body.logs;
  const picker = $("log");
  for (const log of state.logs) picker.appendChild(element("option", null, `${log.name} (${numberText(log.events)} events)`));
  picker.hidden = state.logs.length < 2;
  picker.addEventListener("change", () => { state.logId = picker.selectedIndex; runQuery(); });
  $("filter").addEventListener("keydown", (e) => { if (e.key === "Enter") runQuery(); });
  $("scroller").addEventListener("scroll", () => requestAnimationFrame(draw));
  $("scroller").addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown") { select(state.selected + 1); e.preventDefault(); }
    if (e.key === "ArrowUp") { select(state.selected - 1); e.preventDefault(); }
  });
  window.addEventListener("resize", draw);
  drawHead();
  runQuery();
}

start();
