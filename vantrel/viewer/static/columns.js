// Which columns the event table shows, in which order and how wide: a chooser menu, headers
// to drag to another place and header edges to drag wider, all remembered by the browser.
import {$, element, loadSetting, saveSetting} from "./util.js";
import {state} from "./state.js";

export const DEFAULT_SHOWN = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text"];
const DEFAULT_WIDTHS = {
  time_of_day: 150, timestamp: 230, process_name: 120, pid: 60, tid: 60, operation: 150,
  path: 300, result: 120, detail_text: 260, command_line: 320, image_path: 280, duration: 100,
};
const FALLBACK_WIDTH = 120;
const MIN_WIDTH = 36;
const DRAG_PX = 5;  // a header moved less than this far was clicked, not dragged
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
    cell.dataset.column = name;
    const label = cell.appendChild(element("span", "label", state.labels[name] || name));
    const sorted = state.sort && state.sort.column === name;
    if (sorted) label.appendChild(element("span", "sort-mark", state.sort.descending ? " ▼" : " ▲"));
    cell.classList.toggle("sorted", Boolean(sorted));
    label.title = "Click to sort by this column (again: descending, a third time: event order); drag to move it";
    label.addEventListener("pointerdown", (e) => startMove(e, name, label, onChange));
    const grip = cell.appendChild(element("span", "grip"));
    grip.addEventListener("pointerdown", (e) => startResize(e, name, grip, onChange));
    return cell;
  }));
  applyWidths();
}

// Where a header dropped at `x` goes: the position among the columns shown.
function dropPlace(x) {
  const cells = Array.from($("head").children);
  const at = cells.findIndex((cell) => {
    const box = cell.getBoundingClientRect();
    return x < box.left + box.width / 2;
  });
  return at < 0 ? cells.length : at;
}

// Dragging a header moves its column to where it is dropped; a click is left to `onClick`.
function startMove(event, name, label, onChange) {
  if (event.button !== 0) return;
  const from = event.clientX;
  let moved = false;
  label.setPointerCapture(event.pointerId);
  const marker = $("drop-marker");
  const move = (e) => {
    if (!moved && Math.abs(e.clientX - from) < DRAG_PX) return;
    moved = true;
    $("head").classList.add("moving");
    const cells = Array.from($("head").children);
    const at = dropPlace(e.clientX);
    const edge = at < cells.length ? cells[at].getBoundingClientRect().left : cells[cells.length - 1].getBoundingClientRect().right;
    marker.style.left = `${edge - 1}px`;
    marker.style.top = `${$("head").getBoundingClientRect().top}px`;
    marker.hidden = false;
  };
  const end = (e) => {
    label.removeEventListener("pointermove", move);
    label.removeEventListener("pointerup", end);
    marker.hidden = true;
    $("head").classList.remove("moving");
    if (!moved) { hooks.onClick(name); return; }
    const at = dropPlace(e.clientX);
    const was = state.shown.indexOf(name);
    const order = state.shown.filter((n) => n !== name);
    order.splice(at > was ? at - 1 : at, 0, name);
    state.shown = order;
    saveSetting("columns", state.shown);
    onChange(false);
  };
  label.addEventListener("pointermove", move);
  label.addEventListener("pointerup", end);
}

// What a click on a header does (sorting, set up by the table).
const hooks = {onClick: () => {}};
export function onHeaderClick(action) {
  hooks.onClick = action;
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
