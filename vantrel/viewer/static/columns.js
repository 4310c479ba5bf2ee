// Which columns the event table shows and how wide: a chooser menu and header edges to drag,
// both remembered by the browser.
import {$, element, loadSetting, saveSetting} from "./util.js";
import {state} from "./state.js";

export const DEFAULT_SHOWN = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text"];
const DEFAULT_WIDTHS = {
  time_of_day: 150, timestamp: 230, process_name: 120, pid: 60, tid: 60, operation: 150,
  path: 300, result: 120, detail_text: 260, command_line: 320, image_path: 280, duration: 100,
};
const FALLBACK_WIDTH = 120;
const MIN_WIDTH = 36;
// Columns the table cannot show in a cell: the decoded detail and the raw frames.
const HIDDEN_KINDS = new Set(["detail", "frames"]);

export const choosable = () => state.columns.filter((c) => !HIDDEN_KINDS.has(c.type));
export const widthOf = (name) => state.widths[name] || DEFAULT_WIDTHS[name] || FALLBACK_WIDTH;

export function loadColumns() {
  const known = new Set(choosable().map((c) => c.name));
  const saved = loadSetting("columns", DEFAULT_SHOWN);
  const shown = Array.isArray(saved) ? saved.filter((n) => known.has(n)) : [];
  state.shown = shown.length ? shown : DEFAULT_SHOWN.slice();
  const widths = loadSetting("widths", {});
  state.widths = widths && typeof widths === "object" ? widths : {};
}

// The grid of a row: each column at its width, the last one taking any room left.
export function applyWidths() {
  const sizes = state.shown.map((name, i) =>
    i === state.shown.length - 1 ? `minmax(${widthOf(name)}px, 1fr)` : `${widthOf(name)}px`);
  const total = state.shown.reduce((sum, name) => sum + widthOf(name), 0);
  const scroller = $("scroller");
  scroller.style.setProperty("--grid", sizes.join(" "));
  scroller.style.setProperty("--grid-width", `${total}px`);
}

export function drawHead(onChange) {
  const head = $("head");
  head.replaceChildren(...state.shown.map((name) => {
    const cell = element("span", "cell");
    cell.title = name;
    cell.appendChild(element("span", "label", state.labels[name] || name));
    const grip = cell.appendChild(element("span", "grip"));
    grip.addEventListener("pointerdown", (e) => startResize(e, name, grip, onChange));
    return cell;
  }));
  applyWidths();
}

function startResize(event, name, grip, onChange) {
  event.preventDefault();
  const from = event.clientX;
  const width = widthOf(name);
  grip.setPointerCapture(event.pointerId);
  const move = (e) => {
    state.widths[name] = Math.max(MIN_WIDTH, Math.round(width + e.clientX - from));
    applyWidths();
  };
  const end = () => {
    grip.removeEventListener("pointermove", move);
    grip.removeEventListener("pointerup", end);
    saveSetting("widths", state.widths);
    onChange(false);
  };
  grip.addEventListener("pointermove", move);
  grip.addEventListener("pointerup", end);
}

// The chooser: a checkbox per column; `onChange(true)` after the set of columns changed.
export function setUpChooser(onChange) {
  const menu = $("columns-menu");
  const button = $("columns-button");
  const fill = () => {
    menu.replaceChildren(...choosable().map((c) => {
      const label = element("label", "choice");
      const box = label.appendChild(element("input"));
      box.type = "checkbox";
      box.value = c.name;
      box.checked = state.shown.includes(c.name);
      box.addEventListener("change", () => toggle(c.name, box.checked, onChange));
      label.appendChild(document.createTextNode(c.label));
      return label;
    }));
    const reset = menu.appendChild(element("button", "reset", "Reset columns"));
    reset.addEventListener("click", () => {
      state.shown = DEFAULT_SHOWN.slice();
      state.widths = {};
      saveSetting("columns", state.shown);
      saveSetting("widths", state.widths);
      fill();
      onChange(true);
    });
  };
  button.addEventListener("click", (e) => {
    e.stopPropagation();
    if (menu.hidden) fill();
    menu.hidden = !menu.hidden;
  });
  document.addEventListener("click", (e) => { if (!menu.contains(e.target)) menu.hidden = true; });
}

function toggle(name, on, onChange) {
  // A column shown again comes last; the table keeps at least one column.
  const kept = state.shown.filter((n) => n !== name);
  if (!on && !kept.length) return;
  state.shown = on ? [...kept, name] : kept;
  saveSetting("columns", state.shown);
  onChange(true);
}
