// Bookmarks: Ctrl+B marks or unmarks the selected row; F2 and Shift+F2 (or the arrows) go to
// the next and previous mark, wrapping around; the list jumps to any of them. The marks of a
// log are kept by the browser under the log's identity (its name, event count and computer).
import {$, element, loadSetting, numberText, saveSetting} from "./util.js";
import {state} from "./state.js";
import {goToEvent} from "./goto.js";
import {draw, rowAt} from "./table.js";

const LABEL_COLUMNS = ["time_of_day", "process_name", "operation", "path"];
const LABEL_CHARS = 90;

function logKey() {
  const log = state.logs[state.logId];
  if (!log) return null;
  return `bookmarks.${log.name}|${log.events}|${(log.info && log.info["Computer Name"]) || ""}`;
}

// The marks of the log shown, from the browser's store.
export function loadBookmarks() {
  const saved = loadSetting(logKey(), []);
  const valid = Array.isArray(saved) ? saved.filter((m) => m && Number.isInteger(m.event)) : [];
  state.bookmarks = new Map(valid.map((m) => [m.event, String(m.label || "")]));
  showCount();
}

function save() {
  const marks = [...state.bookmarks].sort((a, b) => a[0] - b[0]).map(([event, label]) => ({event, label}));
  saveSetting(logKey(), marks);
  showCount();
}

function showCount() {
  $("bookmarks-button").textContent = `Bookmarks (${numberText(state.bookmarks.size)}) ▾`;
}

function labelOf(row) {
  const text = LABEL_COLUMNS.map((name) => row[name]).filter((v) => v !== null && v !== undefined && v !== "").join("  ");
  return text.length > LABEL_CHARS ? `${text.slice(0, LABEL_CHARS - 1)}…` : text;
}

function toggleBookmark() {
  const row = rowAt(state.selected);
  if (!row) return;
  if (state.bookmarks.has(row.event_index)) state.bookmarks.delete(row.event_index);
  else state.bookmarks.set(row.event_index, labelOf(row));
  save();
  draw();
}

// The next mark after the selected row's event (the previous one, `backward`), wrapping.
function nextMark(backward) {
  const marks = [...state.bookmarks.keys()].sort((a, b) => a - b);
  if (!marks.length) return;
  const row = rowAt(state.selected);
  const here = row ? row.event_index : (backward ? Infinity : -1);
  const target = backward
    ? [...marks].reverse().find((e) => e < here) ?? marks[marks.length - 1]
    : marks.find((e) => e > here) ?? marks[0];
  goToEvent(target);
}

function fillList() {
  const menu = $("bookmarks-menu");
  menu.replaceChildren();
  const marks = [...state.bookmarks].sort((a, b) => a[0] - b[0]);
  if (!marks.length) menu.appendChild(element("p", "hint", "No bookmarks: Ctrl+B marks the selected row."));
  for (const [event, label] of marks) {
    const item = menu.appendChild(element("button", "mark"));
    item.dataset.event = String(event);
    item.appendChild(element("span", "num", `#${event}`));
    item.appendChild(element("span", null, label));
    item.addEventListener("click", () => { menu.hidden = true; goToEvent(event); });
  }
  if (marks.length) {
    const clear = menu.appendChild(element("button", "reset", "Remove every bookmark"));
    clear.addEventListener("click", () => { state.bookmarks.clear(); save(); draw(); menu.hidden = true; });
  }
}

export function setUpBookmarks() {
  const menu = $("bookmarks-menu");
  $("bookmarks-button").addEventListener("click", (e) => {
    e.stopPropagation();
    if (menu.hidden) fillList();
    const box = $("bookmarks-button").getBoundingClientRect();
    menu.style.left = `${box.left}px`;
    menu.style.top = `${box.bottom + 2}px`;
    menu.hidden = !menu.hidden;
  });
  document.addEventListener("click", (e) => { if (!menu.contains(e.target)) menu.hidden = true; });
  $("next-bookmark").addEventListener("click", () => nextMark(false));
  $("prev-bookmark").addEventListener("click", () => nextMark(true));
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "b") {
      e.preventDefault();
      toggleBookmark();
    } else if (e.key === "F2") {
      e.preventDefault();
      nextMark(e.shiftKey);
    }
  });
  loadBookmarks();
}
