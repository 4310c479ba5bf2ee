// Copying the selected rows (Ctrl+C or the buttons: tab-separated text or CSV, a header line
// first) and exporting the whole result as a file through the server's export writers (CSV,
// JSON lines or Parquet), which the page saves only once it has arrived whole.
import {$, PAGE_ID, api, apiResponse, element, numberText, printable, saveBlob} from "./util.js";
import {state} from "./state.js";
import {selectedRange} from "./table.js";

const MAX_COPIED = 1000;  // rows of one copy: the server's largest page
const FORMATS = [["csv", "CSV"], ["jsonl", "JSON lines"], ["parquet", "Parquet"]];
const hooks = {onError: () => {}, onStatus: () => {}};
let exporting = null;  // the AbortController of the export under way

const csvCell = (text) => (/[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text);
// A tab, a line break or a control character would break the text form's lines: escaped as
// the table shows them.
const textCell = (text) => printable(text);

function cellText(value) {
  if (value === null || value === undefined) return "";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

// The rows as text: a header of the columns' labels, then a line per row.
function rowsText(columns, rows, csv) {
  const shape = csv ? csvCell : textCell;
  const join = (cells) => cells.map(shape).join(csv ? "," : "\t");
  const lines = [join(columns.map((name) => state.labels[name] || name))];
  for (const row of rows) lines.push(join(columns.map((name) => cellText(row[name]))));
  return lines.join(csv ? "\r\n" : "\n") + (csv ? "\r\n" : "\n");
}

async function copyRows(csv) {
  const r = state.result;
  const [low, high] = selectedRange();
  if (!r || low < 0) { hooks.onStatus("Select the rows to copy first."); return; }
  const count = Math.min(high - low + 1, MAX_COPIED);
  const columns = state.shown.slice();
  const reply = await api(`/api/results/${r.handle}/rows?offset=${low}&limit=${count}&columns=${encodeURIComponent(columns.join(","))}`);
  if (!reply.ok) { hooks.onError(reply.body.error); return; }
  try {
    await navigator.clipboard.writeText(rowsText(columns, reply.body.rows, csv));
  } catch (e) {
    hooks.onError(`The browser refused the clipboard: ${e.message}`);
    return;
  }
  const cut = high - low + 1 > MAX_COPIED ? ` (the first ${numberText(MAX_COPIED)} of ${numberText(high - low + 1)} selected)` : "";
  hooks.onStatus(`Copied ${numberText(reply.body.rows.length)} rows as ${csv ? "CSV" : "text"}${cut}.`);
}

function fileName(response, fmt) {
  const given = /filename="?([^";]+)"?/.exec(response.headers.get("content-disposition") || "");
  return given ? given[1] : `events.${fmt}`;
}

// The whole result (the columns shown) as a file; the page saves it once it is whole.
async function exportResult(fmt) {
  const r = state.result;
  if (!r) return;
  if (exporting) exporting.abort();
  const mine = new AbortController();
  exporting = mine;
  showExporting(true);
  hooks.onStatus(`Exporting ${numberText(r.count)} events as ${fmt}…`);
  const body = {format: fmt, columns: state.shown.join(","), page: PAGE_ID};
  let response;
  let blob;
  try {
    response = await fetchExport(r.handle, body, mine.signal);
    if (response.ok) blob = await response.blob();
  } catch (e) {
    if (exporting === mine) { exporting = null; showExporting(false); hooks.onStatus(mine.signal.aborted ? "Export cancelled." : `Export failed: ${e.message}`); }
    return;
  }
  if (exporting !== mine) return;
  exporting = null;
  showExporting(false);
  if (!response.ok) {
    const reply = await response.json().catch(() => ({error: response.statusText}));
    hooks.onError(reply.error);
    hooks.onStatus(null);
    return;
  }
  const name = fileName(response, fmt);
  saveBlob(blob, name);
  hooks.onStatus(`Exported ${numberText(r.count)} events as ${name}.`);
}

// The export's request, with the tab's session: its answer is a file, not JSON.
function fetchExport(handle, body, signal) {
  return apiResponse(`/api/results/${handle}/export`, {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(body),
    signal,
  });
}

function showExporting(running) {
  $("export-cancel").hidden = !running;
  $("export-button").disabled = running;
}

export function setUpCopy(given) {
  Object.assign(hooks, given);
  $("copy-text").addEventListener("click", () => copyRows(false));
  $("copy-csv").addEventListener("click", () => copyRows(true));
  document.addEventListener("keydown", (e) => {
    const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
    const marked = !window.getSelection().isCollapsed;  // text the analyst marked: the browser copies it
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && !typing && !marked) {
      e.preventDefault();
      copyRows(false);
    }
  });
  const menu = $("export-menu");
  for (const [fmt, label] of FORMATS) {
    const item = menu.appendChild(element("button", null, label));
    item.dataset.format = fmt;
    item.addEventListener("click", () => { menu.hidden = true; exportResult(fmt); });
  }
  $("export-button").addEventListener("click", (e) => {
    e.stopPropagation();
    const box = $("export-button").getBoundingClientRect();
    menu.style.left = `${box.left}px`;
    menu.style.top = `${box.bottom + 2}px`;
    menu.hidden = !menu.hidden;
  });
  document.addEventListener("click", (e) => { if (!menu.contains(e.target)) menu.hidden = true; });
  $("export-cancel").addEventListener("click", () => { if (exporting) exporting.abort(); });
}
