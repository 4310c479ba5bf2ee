// The properties of one event: every column, the decoded detail, its process with the
// modules loaded, and its stack resolved to modules.
import {$, api, element} from "./util.js";
import {state} from "./state.js";

// Event columns shown in sections of their own rather than in the event's list.
const OWN_SECTIONS = new Set(["detail", "stacktrace", "stack_modules"]);
const PROCESS_FIELDS = [
  ["process_name", "Name"], ["pid", "PID"], ["parent_pid", "Parent PID"],
  ["image_path", "Image"], ["command_line", "Command line"], ["user", "User"],
  ["integrity", "Integrity"], ["session", "Session"], ["authentication_id", "Logon ID"],
  ["is_64_bit", "64-bit"], ["virtualized", "Virtualized"], ["company", "Company"],
  ["description", "Description"], ["version", "Version"],
  ["start_time", "Started"], ["end_time", "Ended"], ["lifetime", "Lifetime (s)"],
  ["exit_status", "Exit status"],
];

const shownValue = (value) => {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
};

function pairTable(pairs) {
  const table = element("table", "pairs");
  for (const [key, value] of pairs) {
    const tr = table.appendChild(element("tr"));
    tr.appendChild(element("td", "key", key));
    tr.appendChild(element("td", null, shownValue(value)));
  }
  return table;
}

function section(panel, title, content) {
  const block = panel.appendChild(element("section", "part"));
  block.appendChild(element("h3", null, title));
  block.appendChild(content);
  return block;
}

function stackTable(frames) {
  const table = element("table", "frames");
  const head = table.appendChild(element("tr"));
  for (const name of ["#", "", "Module", "Location", "Path"]) head.appendChild(element("th", null, name));
  for (const f of frames) {
    const tr = table.appendChild(element("tr", f.kernel ? "kernel" : null));
    tr.appendChild(element("td", "num", f.depth));
    tr.appendChild(element("td", "mode", f.kernel ? "K" : "U"));
    tr.appendChild(element("td", null, f.module || ""));
    tr.appendChild(element("td", "mono", f.location));
    tr.appendChild(element("td", "path", f.module_path || ""));
  }
  return table;
}

function moduleTable(modules) {
  const table = element("table", "frames");
  const head = table.appendChild(element("tr"));
  for (const name of ["Base", "Size", "Path", "Version"]) head.appendChild(element("th", null, name));
  for (const m of modules) {
    const tr = table.appendChild(element("tr"));
    tr.appendChild(element("td", "mono", `0x${BigInt(m.base_address).toString(16)}`));
    tr.appendChild(element("td", "mono", `0x${BigInt(m.size).toString(16)}`));
    tr.appendChild(element("td", "path", m.path));
    tr.appendChild(element("td", null, m.version || ""));
  }
  return table;
}

export async function loadProperties(eventIndex, onError) {
  const reply = await api(`/api/logs/${state.logId}/events/${eventIndex}?tz=${encodeURIComponent(state.zone)}`);
  if (state.opened !== eventIndex) return;  // the selection moved on meanwhile
  if (!reply.ok) { onError(reply.body.error); return; }
  showProperties(reply.body);
}

export function showProperties(details) {
  const panel = $("properties-body");
  panel.replaceChildren();
  if (!details) state.opened = null;
  if (!details) {
    panel.appendChild(element("p", "hint", "Select an event (click it, or move with the arrow keys) to see its properties."));
    return;
  }
  const event = details.event;
  panel.appendChild(element("h2", null, `Event ${event.event_index}: ${event.operation}`));
  section(panel, "Event", pairTable(Object.keys(event)
    .filter((k) => !OWN_SECTIONS.has(k))
    .map((k) => [state.labels[k] || k, event[k]])));
  const detail = event.detail && typeof event.detail === "object" ? Object.entries(event.detail) : [];
  section(panel, "Detail", detail.length ? pairTable(detail) : element("p", "hint", event.detail_text || "No detail."));
  if (details.process) {
    const process = details.process;
    section(panel, "Process", pairTable(PROCESS_FIELDS.map(([k, label]) => [label, process[k]])));
  }
  const frames = details.stack;
  section(panel, `Stack (${frames.length} frames)`,
    frames.length ? stackTable(frames) : element("p", "hint", "No stack recorded."));
  section(panel, `Modules (${details.modules.length})`, moduleTable(details.modules));
}
