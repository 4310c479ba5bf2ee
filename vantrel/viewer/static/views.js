// The tabs beside the event table: the process tree, counts of a column's values and the
// summaries, each of the current result, loaded when its tab is shown.
import {$, PAGE_ID, api, dataTable, element, numberText, printable} from "./util.js";
import {column, state} from "./state.js";
import {ruleFor} from "./filtertext.js";

const SUMMARY_KINDS = [["file", "Files"], ["registry", "Registry"], ["network", "Network"], ["process", "Processes"]];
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

export async function showTree() {
  const body = $("tree-body");
  loading(body);
  const shown = await viewOf("tree");
  if (!shown) return;
  if (!shown.processes.length) { body.replaceChildren(element("p", "hint", "No process has events in this result.")); return; }
  const list = element("div", "tree");
  const head = list.appendChild(element("div", "node head"));
  for (const text of ["Process", "PID", "Events", "Command line"]) head.appendChild(element("span", null, text));
  for (const node of shown.processes) list.appendChild(treeNode(node));
  body.replaceChildren(list);
}

function treeNode(node) {
  const line = element("div", node.events ? "node" : "node idle");
  line.dataset.process = String(node.process_index);
  const name = line.appendChild(element("span", "name", node.process_name || "(unnamed)"));
  name.style.paddingLeft = `${8 + node.depth * 18}px`;
  line.appendChild(element("span", "num", node.pid));
  line.appendChild(element("span", "num", numberText(node.events)));
  line.appendChild(element("span", "muted", node.command_line));
  line.title = `${printable(node.image_path)}\nClick to show only this process's events (${printable(node.filter)})`;
  line.addEventListener("click", () => hooks.narrow(node.filter));
  return line;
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

export async function showSummary() {
  const body = $("summary-body");
  loading(body);
  const shown = await viewOf("summary", `kind=${$("summary-kind").value}&top=500`);
  if (!shown) return;
  body.replaceChildren(shown.rows.length
    ? dataTable(shown.columns, shown.rows, {}, (key, value) => (typeof value === "number" ? numberText(value) : value))
    : element("p", "hint", "Nothing of this kind in this result."));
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
  kinds.addEventListener("change", showSummary);
}
