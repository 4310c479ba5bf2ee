// The viewer page: a filter bar with its history, a highlighting filter, the status line,
// the event table with its properties, and the tabs of views beside it. No libraries, no
// build step, no inline script.
import {$, PAGE_ID, api, element, loadSetting, numberText, openSession, postJson, saveSetting} from "./util.js";
import {column, state} from "./state.js";
import {ruleFor, withRule} from "./filtertext.js";
import {applyWidths, drawHead, loadColumns, onHeaderClick, setUpChooser} from "./columns.js";
import {draw, layout, resetRows, rowAt, setUpTable} from "./table.js";
import {loadProperties, showProperties} from "./properties.js";
import {setUpViews, showCount, showSummary, showTree} from "./views.js";
import {setUpTimeline, showTimeline} from "./timeline.js";
import {panelOnTab, setUpPanel} from "./panel.js";
import {setUpGoto, showHighlightMoves} from "./goto.js";
import {setUpFind} from "./find.js";
import {loadBookmarks, setUpBookmarks} from "./bookmarks.js";
import {setUpCopy} from "./copy.js";
import {enabledRules, setUpRules} from "./rulesdialog.js";
import {setUpCompletion} from "./completion.js";
import {setUpDetections, showDetections} from "./detections.js";

const HISTORY_KEPT = 50;
const ZONE_CHOICES = ["UTC", "local", "Europe/London", "Europe/Berlin", "America/New_York", "America/Los_Angeles", "Asia/Tokyo"];
const MENU_VALUE_CHARS = 40;
const TABS = {events: null, tree: showTree, count: showCount, summary: showSummary, timeline: showTimeline, detections: showDetections};
let tab = "events";
let drawnFor = {};  // tab -> the result handle it shows

// --- errors and status ----------------------------------------------------------------------

function showError(message, column, text) {
  const box = $("error");
  if (!message) { box.hidden = true; box.textContent = ""; return; }
  box.textContent = column && text !== undefined ? `${message}\n${text}\n${" ".repeat(column - 1)}^` : message;
  box.hidden = false;
}

function showStatus() {
  const r = state.result;
  if (!r) return;
  const sorted = state.sort && r !== state.base
    ? ` · sorted by ${state.labels[state.sort.column] || state.sort.column}${state.sort.descending ? ", descending" : ""}` : "";
  const rules = r.rules ? ` · ${r.rules} rule${r.rules === 1 ? "" : "s"} of the filter dialog` : "";
  $("status").textContent = `Showing ${numberText(r.count)} of ${numberText(r.total)} events · ${numberText(r.ms)} ms${rules}${sorted}`;
}

// A line about the last move (a jump, a find), until the next one.
function showNote(text) {
  $("note").textContent = text || "";
}

// --- the filter and its history ---------------------------------------------------------------

const history = {items: loadSetting("history", []), at: -1, typed: ""};
if (!Array.isArray(history.items)) history.items = [];

function remember(text) {
  if (!text.trim()) return;
  history.items = [text, ...history.items.filter((t) => t !== text)].slice(0, HISTORY_KEPT);
  saveSetting("history", history.items);
}

// Up goes back through the filters run, Down forward again to the text being typed.
function browseHistory(step) {
  const box = $("filter");
  if (history.at === -1) history.typed = box.value;
  const at = Math.max(-1, Math.min(history.items.length - 1, history.at + step));
  if (at === history.at) return;
  history.at = at;
  box.value = at === -1 ? history.typed : history.items[at];
}

async function runQuery() {
  const text = $("filter").value;
  history.at = -1;
  $("status").textContent = "Filtering…";
  const rules = enabledRules();
  const reply = await postJson(`/api/logs/${state.logId}/query`, {filter: text, rules, page: PAGE_ID, tz: state.zone});
  if (reply.status === 409) return false;  // a newer query of this page replaced it
  if (!reply.ok) {
    showError(reply.body.error, reply.body.column, text);
    $("status").textContent = "The filter was not applied.";
    return false;
  }
  $("zone-name").textContent = reply.body.zone_name;
  showError(null);
  showNote(null);
  remember(text);
  state.base = {handle: reply.body.result, count: reply.body.count, total: reply.body.total, ms: reply.body.ms, rules: rules.length};
  if (state.sort) return applySort();
  showResult(state.base);
  return true;
}

// Makes `result` the one the table and the tabs show, from its first row.
function showResult(result) {
  state.result = result;
  state.blocks = new Map();
  state.selected = -1;
  state.anchor = -1;
  drawnFor = {};
  $("scroller").scrollTop = 0;
  showStatus();
  layout();
  draw();
  showProperties(null);
  if (tab !== "events") showTab(tab);
}

// --- sorting --------------------------------------------------------------------------------

// A click on a header sorts by its column, a second one in descending order, a third one
// goes back to the events' order.
function sortBy(name) {
  const now = state.sort;
  if (!now || now.column !== name) state.sort = {column: name, descending: false};
  else state.sort = now.descending ? null : {column: name, descending: true};
  drawHead(columnsChanged);
  applySort();
}

// Shows the filter's result in the order chosen: the server sorts all of its rows.
async function applySort() {
  const base = state.base;
  if (!base) return false;
  if (!state.sort) { showResult(base); return true; }
  const {column, descending} = state.sort;
  $("status").textContent = "Sorting…";
  const reply = await postJson(`/api/results/${base.handle}/sort`, {column, descending, page: PAGE_ID});
  if (reply.status === 409 || state.base !== base) return false;  // a newer sort or filter
  if (!reply.ok) {
    showError(reply.body.error);
    state.sort = null;
    drawHead(columnsChanged);
    showResult(base);
    return false;
  }
  showResult({...base, handle: reply.body.result, ms: base.ms + reply.body.ms});
  return true;
}

// A zone typed in the header: the filters run again with it (their times are read in it);
// an unknown zone is refused and the one before stays.
async function changeZone() {
  const before = state.zone;
  const typed = $("zone").value.trim();
  if (!typed || typed === before) { $("zone").value = before; return; }
  state.zone = typed;
  if (await runQuery()) { if (state.highlightText) runHighlight(); return; }
  state.zone = before;
  $("zone").value = before;
}

function setUpZones(zone) {
  state.zone = zone;
  $("zone").value = zone;
  const own = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const choices = new Set([zone, ...ZONE_CHOICES, ...(own ? [own] : [])]);
  for (const name of choices) $("zones").appendChild(element("option")).value = name;
  $("zone").addEventListener("change", changeZone);
  $("zone").addEventListener("keydown", (e) => { if (e.key === "Enter") changeZone(); });
}

// Narrows the filter by `rule`, runs it and shows the events.
function narrow(rule) {
  $("filter").value = withRule($("filter").value, rule);
  showTab("events");
  runQuery();
}

// --- highlighting ---------------------------------------------------------------------------

async function runHighlight() {
  const text = $("highlight").value;
  if (!text.trim()) {
    state.highlight = null;
    state.highlightText = "";
    showHighlightMoves();
    showError(null);
    resetRows();
    return;
  }
  const reply = await postJson(`/api/logs/${state.logId}/query`, {filter: text, page: `${PAGE_ID}:highlight`, tz: state.zone});
  if (reply.status === 409) return;
  if (!reply.ok) { showError(reply.body.error, reply.body.column, text); return; }
  showError(null);
  state.highlight = reply.body.result;
  state.highlightText = text;
  showHighlightMoves();
  $("highlight").title = `${numberText(reply.body.count)} events highlighted`;
  resetRows();
}

// --- tabs -----------------------------------------------------------------------------------

function showTab(name) {
  tab = name;
  for (const button of document.querySelectorAll("#tabs button[data-tab]")) button.classList.toggle("active", button.dataset.tab === name);
  for (const panel of document.querySelectorAll(".tab-panel")) panel.hidden = panel.id !== `tab-${name}`;
  panelOnTab(name === "events");
  if (name === "events") { draw(); $("scroller").focus(); return; }
  if (state.result && drawnFor[name] !== state.result.handle) {
    drawnFor[name] = state.result.handle;
    TABS[name]();
  }
}

// --- the menu of a cell ---------------------------------------------------------------------

function shortValue(value) {
  const text = String(value);
  return text.length > MENU_VALUE_CHARS ? `${text.slice(0, MENU_VALUE_CHARS - 1)}…` : text;
}

// The column and value a rule of a cell tests: a time of day stands for its full time.
function ruleTarget(name, row) {
  if (name === "time_of_day") return [column("timestamp"), row.timestamp];
  return [column(name), row[name]];
}

function openMenu(event) {
  const cell = event.target.closest(".cell");
  const line = event.target.closest(".row");
  if (!cell || !line || line.classList.contains("pending")) return;
  event.preventDefault();
  const row = rowAt(Number(line.dataset.position));
  const [target, value] = ruleTarget(cell.dataset.column, row);
  const menu = $("context-menu");
  menu.replaceChildren();
  const item = (label, action) => {
    const button = menu.appendChild(element("button", null, label));
    if (action) button.addEventListener("click", () => { menu.hidden = true; action(); });
    else button.disabled = true;
  };
  const including = target ? ruleFor(target, value, true) : null;
  const excluding = target ? ruleFor(target, value, false) : null;
  const shown = shortValue(row[cell.dataset.column] ?? "");
  if (including) {
    item(`Include '${shown}'`, () => narrow(including));
    item(`Exclude '${shown}'`, () => narrow(excluding));
    item(`Highlight '${shown}'`, () => { $("highlight").value = including; runHighlight(); });
  } else {
    item(`${state.labels[cell.dataset.column]} cannot be filtered`, null);
  }
  menu.hidden = false;
  const room = menu.getBoundingClientRect();
  menu.style.left = `${Math.min(event.clientX, window.innerWidth - room.width - 4)}px`;
  menu.style.top = `${Math.min(event.clientY, window.innerHeight - room.height - 4)}px`;
}

// --- start ----------------------------------------------------------------------------------

function columnsChanged(refetch) {
  drawHead(columnsChanged);
  if (refetch) resetRows(); else { applyWidths(); draw(); }
}

function wire() {
  const picker = $("log");
  picker.addEventListener("change", () => {
    state.logId = picker.selectedIndex;
    state.highlight = null;
    loadBookmarks();
    runQuery().then(() => { if ($("highlight").value.trim()) runHighlight(); });
  });
  $("filter").addEventListener("keydown", (e) => {
    if (e.key === "Enter") runQuery();
    else if (e.key === "ArrowUp" || e.key === "ArrowDown") { e.preventDefault(); browseHistory(e.key === "ArrowUp" ? 1 : -1); }
  });
  $("filter").addEventListener("input", () => { history.at = -1; });
  $("run").addEventListener("click", runQuery);
  $("highlight").addEventListener("keydown", (e) => { if (e.key === "Enter") runHighlight(); });
  for (const button of document.querySelectorAll("#tabs button[data-tab]")) button.addEventListener("click", () => showTab(button.dataset.tab));
  $("rows").addEventListener("contextmenu", openMenu);
  document.addEventListener("click", (e) => { if (!$("context-menu").contains(e.target)) $("context-menu").hidden = true; });
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") $("context-menu").hidden = true; });
  window.addEventListener("resize", () => { if (tab === "timeline" && state.result) showTimeline(); });
}

async function start() {
  const refused = await openSession();
  if (refused) {
    $("status").textContent = refused;
    return;
  }
  const [columns, logs, kinds] = await Promise.all([api("/api/columns"), api("/api/logs"), api("/api/relations")]);
  if (!columns.ok || !logs.ok || !kinds.ok) {
    $("status").textContent = (logs.body && logs.body.error) || "The server refused the page.";
    return;
  }
  state.columns = columns.body.columns;
  state.kinds = kinds.body;
  for (const c of state.columns) state.labels[c.name] = c.label;
  state.logs = logs.body.logs;
  setUpZones(logs.body.zone);
  const picker = $("log");
  for (const log of state.logs) picker.appendChild(element("option", null, `${log.name} (${numberText(log.events)} events)`));
  picker.hidden = state.logs.length < 2;
  loadColumns();
  setUpChooser(columnsChanged);
  setUpPanel();
  onHeaderClick(sortBy);
  setUpTable({
    onError: (message) => showError(message),
    onOpen: (index) => loadProperties(index, showError),
    onStale: runHighlight,
  });
  setUpViews({narrow, onError: showError});
  setUpDetections({filter: (text) => { $("filter").value = text; showTab("events"); runQuery(); }, show: showTab});
  setUpGoto({onError: showError, onStatus: showNote});
  setUpFind();
  setUpBookmarks();
  setUpCopy({onError: showError, onStatus: showNote});
  setUpTimeline({narrow, onError: showError});
  setUpRules({apply: runQuery, onError: (message) => showError(message)});
  setUpCompletion();
  wire();
  drawHead(columnsChanged);
  showProperties(null);
  runQuery();
}

start();
