// The tabs beside the event table: the process tree, counts of a column's values and the
// summaries, each of the current result, loaded when its tab is shown.
import {$, PAGE_ID, api, dataTable, element, numberText, printable} from "./util.js";
import {column, state} from "./state.js";
import {quoted, ruleFor} from "./filtertext.js";

const SUMMARY_KINDS = [["file", "Files"], ["folder", "Folders"], ["extension", "File extensions"], ["registry", "Registry"], ["network", "Network"], ["process", "Processes"]];
const DEFAULT_COUNT_COLUMN = "operation";
const hooks = {narrow: () => {}, onError: () => {}};

async function viewOf(name, params) {
  const r = state.result;
  // The page's newer view request cancels this one on the server (409).
  const page = `page=${encodeURIComponent(PAGE_ID)}`;
  const reply = await api(`/api/results/${r.handle}/views/${name}?${params ? `${params}&` : ""}${page}`);
  if (state.result !== r || reply.status === 409) return null;  // a newer result or view replaced it
  if (!reply.ok) { hooks.onError(reply.body.error); return null; }
  return reply.body;
}

function loading(body) {
  body.replaceChildren(element("p", "hint", "Loading…"));
}

// --- process tree ---------------------------------------------------------------------------

const TREE_HEAD = ["Process", "PID", "Events", "Start", "End", "Lifetime", "User", "Integrity", "Exit status", "Command line"];
const TREE_LINE_PX = 24;  // the height of a line (.node in style.css)
const TREE_AROUND = 30;  // lines drawn above and below those in sight
let treeNodes = [];
let treeLines = [];  // [node, depth] of every line the tree shows now
const collapsed = new Set();  // process indices whose children are hidden

export async function showTree() {
  const body = $("tree-body");
  loading(body);
  const shown = await viewOf("tree");
  if (!shown) return;
  treeNodes = shown.processes.map((values) => Object.fromEntries(shown.fields.map((name, i) => [name, values[i]])));
  drawTree();
}

// The nodes shown, each with its depth: with "only started during the capture", the others
// are left out and their children move up to the nearest ancestor shown; a collapsed node
// hides its subtree. Parents come before their children, so one pass does.
function visibleNodes() {
  const onlyStarted = $("tree-started").checked;
  const reach = new Map();  // process index -> {depth of the nearest shown node at or above it, hidden}
  const visible = [];
  for (const node of treeNodes) {
    const up = reach.get(node.parent) ?? {depth: -1, hidden: false};
    const kept = !onlyStarted || node.started;
    const depth = kept ? up.depth + 1 : up.depth;
    if (kept && !up.hidden) visible.push([node, depth]);
    reach.set(node.process_index, {depth, hidden: up.hidden || (kept && collapsed.has(node.process_index))});
  }
  return visible;
}

function drawTree() {
  const body = $("tree-body");
  if (!treeNodes.length) { body.replaceChildren(element("p", "hint", "No process has events in this result.")); return; }
  const list = element("div", "tree");
  const head = list.appendChild(element("div", "node head"));
  for (const text of TREE_HEAD) head.appendChild(element("span", null, text));
  treeLines = visibleNodes();
  const lines = list.appendChild(element("div", "tree-lines"));
  lines.style.height = `${treeLines.length * TREE_LINE_PX}px`;
  body.replaceChildren(list);
  drawTreeInSight();
}

// Only the lines in sight, and a few around them, are in the page: laying out 20,000 lines
// took the browser many seconds. Scrolling draws the lines that come into sight.
function drawTreeInSight() {
  const body = $("tree-body");
  const lines = body.querySelector(".tree-lines");
  if (!lines) return;
  const above = body.getBoundingClientRect().top - lines.getBoundingClientRect().top;
  const first = Math.max(0, Math.floor(above / TREE_LINE_PX) - TREE_AROUND);
  const last = Math.min(treeLines.length, Math.ceil((above + body.clientHeight) / TREE_LINE_PX) + TREE_AROUND);
  const drawn = [];
  for (let i = first; i < last; i++) {
    const [node, depth] = treeLines[i];
    const line = treeNode(node, depth);
    line.style.top = `${i * TREE_LINE_PX}px`;
    drawn.push(line);
  }
  lines.replaceChildren(...drawn);
}

function lifetimeCell(node) {
  const cell = element("span", "life");
  if (!node.bar) return cell;
  const bar = cell.appendChild(element("span", node.end_time ? "span ended" : "span"));
  const [from, to] = node.bar;
  bar.style.left = `${from * 100}%`;
  bar.style.width = `max(2px, ${(to - from) * 100}%)`;
  const lived = node.lifetime === null ? "still running at the end of the capture" : `lived ${node.lifetime.toFixed(3)} s`;
  cell.title = `${node.start_time} – ${node.end_time ?? "…"}: ${lived}`;
  return cell;
}

function treeNode(node, depth) {
  const line = element("div", node.events ? "node" : "node idle");
  line.dataset.process = String(node.process_index);
  const name = line.appendChild(element("span", "name"));
  name.style.paddingLeft = `${4 + depth * 18}px`;
  if (node.children.length) {
    const open = !collapsed.has(node.process_index);
    const toggle = name.appendChild(element("button", "expander", open ? "▾" : "▸"));
    toggle.type = "button";
    toggle.title = open ? "Hide the processes it started" : "Show the processes it started";
    toggle.addEventListener("click", (e) => {
      e.stopPropagation();
      if (open) collapsed.add(node.process_index); else collapsed.delete(node.process_index);
      drawTree();
    });
  } else {
    name.appendChild(element("span", "leaf"));
  }
  name.appendChild(element("span", null, node.process_name || "(unnamed)"));
  line.appendChild(element("span", "num", String(node.pid)));
  line.appendChild(element("span", "num", numberText(node.events)));
  line.appendChild(element("span", "time", node.start_time));
  line.appendChild(element("span", "time", node.end_time ?? ""));
  line.appendChild(lifetimeCell(node));
  line.appendChild(element("span", null, node.user));
  line.appendChild(element("span", null, node.integrity));
  line.appendChild(element("span", "num", node.exit_status === null ? "" : String(node.exit_status)));
  line.appendChild(element("span", "muted", node.command_line));
  line.title = `${printable(node.image_path)}\nClick to show only this process's events`;
  line.addEventListener("click", () => pickProcess(node));
  return line;
}

// The filter of one process's events is made when it is clicked.
async function pickProcess(node) {
  const reply = await api(`/api/logs/${state.logId}/processes/${node.process_index}/filter`);
  if (!reply.ok) { hooks.onError(reply.body.error); return; }
  hooks.narrow(reply.body.filter);
}

// --- count occurrences ----------------------------------------------------------------------

function shareBar(share) {
  const cell = element("span", "share");
  const bar = cell.appendChild(element("span", "bar"));
  bar.style.width = `${Math.max(0, Math.min(100, share * 100))}%`;
  cell.appendChild(element("span", null, `${(share * 100).toFixed(1)}%`));
  return cell;
}

export async function showCount() {
  const body = $("count-body");
  const name = $("count-column").value;
  loading(body);
  const shown = await viewOf("count_by", `columns=${encodeURIComponent(name)}&top=500`);
  if (!shown) return;
  const picked = column(name);
  const table = dataTable(shown.columns, shown.rows, state.labels, (key, value) => {
    if (key === "share") return shareBar(value);
    if (key === "count") return numberText(value);
    return value;
  });
  // A click on a value keeps only its events.
  table.querySelectorAll("tbody tr").forEach((tr, i) => {
    const rule = picked ? ruleFor(picked, shown.rows[i][name], true) : null;
    if (!rule) return;
    tr.classList.add("pick");
    tr.title = `Show only these events (${printable(rule)})`;
    tr.addEventListener("click", () => hooks.narrow(rule));
  });
  body.replaceChildren(table);
}

// --- summaries ------------------------------------------------------------------------------

// Columns of numbers that name a thing rather than count it: shown without separators.
const NAMING_NUMBERS = new Set(["pid", "process_index", "local_port"]);
// The rule picking the events of a summary's row, by kind; null where none can.
const SUMMARY_RULES = {
  file: (row) => `path is ${quoted(row.path)}`,
  registry: (row) => `path is ${quoted(row.path)}`,
  folder: (row) => `path begins with ${quoted(`${row.folder}\\`)}`,
  extension: (row) => (row.extension ? `path ends with ${quoted(row.extension)}` : null),
  // Paths of network events are filtered as rows show them, host and service names included.
  network: (row) => `path ends with ${quoted(` -> ${row.endpoint}`)}${row.protocol ? ` and operation begins with ${quoted(row.protocol)}` : ""}`,
};
const summarySort = {column: null, descending: false};
let summaryShown = null;

export async function showSummary() {
  const body = $("summary-body");
  loading(body);
  const kind = $("summary-kind").value;
  const shown = await viewOf("summary", `kind=${kind}&top=500`);
  if (!shown || $("summary-kind").value !== kind) return;  // another kind was chosen meanwhile
  summaryShown = {...shown, kind};
  drawSummary();
}

function compared(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1;
  if (b === null || b === undefined) return -1;
  return typeof a === "number" && typeof b === "number" ? a - b : String(a).localeCompare(String(b));
}

function drawSummary() {
  const body = $("summary-body");
  const {columns, kind} = summaryShown;
  if (!summaryShown.rows.length) { body.replaceChildren(element("p", "hint", "Nothing of this kind in this result.")); return; }
  const rows = [...summaryShown.rows];
  const {column: by, descending} = summarySort;
  if (columns.includes(by)) rows.sort((a, b) => (descending ? -1 : 1) * compared(a[by], b[by]));
  const table = dataTable(columns, rows, {}, (key, value) => {
    if (typeof value !== "number") return value;
    return NAMING_NUMBERS.has(key) ? String(value) : numberText(value);
  });
  table.querySelectorAll("thead th").forEach((th, i) => {
    const name = columns[i];
    th.classList.add("sortable");
    th.title = "Sort by this column (again: the other way)";
    if (name === by) th.append(descending ? " ▼" : " ▲");
    th.addEventListener("click", () => {
      summarySort.descending = summarySort.column === name ? !summarySort.descending : typeof rows[0][name] === "number";
      summarySort.column = name;
      drawSummary();
    });
  });
  table.querySelectorAll("tbody tr").forEach((tr, i) => {
    const row = rows[i];
    tr.classList.add("pick");
    if (kind === "process") {
      tr.title = "Show only this process's events";
      tr.addEventListener("click", () => pickProcess(row));
      return;
    }
    const rule = SUMMARY_RULES[kind](row);
    if (!rule) { tr.classList.remove("pick"); return; }
    tr.title = `Show only these events (${printable(rule)})`;
    tr.addEventListener("click", () => hooks.narrow(rule));
  });
  table.dataset.kind = kind;
  body.replaceChildren(table);
}

export function setUpViews(given) {
  Object.assign(hooks, given);
  const picker = $("count-column");
  for (const c of state.columns.filter((c) => c.type !== "frames" && c.type !== "detail")) {
    const option = picker.appendChild(element("option", null, c.label));
    option.value = c.name;
  }
  picker.value = DEFAULT_COUNT_COLUMN;
  picker.addEventListener("change", showCount);
  const kinds = $("summary-kind");
  for (const [kind, label] of SUMMARY_KINDS) kinds.appendChild(element("option", null, label)).value = kind;
  kinds.addEventListener("change", () => { summarySort.column = null; showSummary(); });
  $("tree-started").addEventListener("change", drawTree);
  let drawing = false;
  const redraw = () => {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => { drawing = false; drawTreeInSight(); });
  };
  $("tree-body").addEventListener("scroll", redraw, {passive: true});
  window.addEventListener("resize", redraw);  // a taller view has more lines in sight
}
