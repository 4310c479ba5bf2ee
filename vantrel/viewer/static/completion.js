// Completion in the filter box: column names where a rule begins, and the relations of the
// column's kind after a column name (both as the server lists them). Arrows move in the list,
// Tab (or Enter on a chosen item) takes it, Escape closes it.
import {$, element} from "./util.js";
import {state} from "./state.js";

const MAX_ITEMS = 24;
const KEYWORDS = new Set(["and", "or", "not"]);
// A column name being typed where a rule begins: after the start, "(" or a keyword.
const COLUMN_AT_END = /(^|[\s(])([A-Za-z_]\w*)$/;
// A column name and the start of its relation (symbols, or words and blanks).
const RELATION_AT_END = /(?:^|[\s(])([A-Za-z_]\w*)\s+([<>=!~]*|[A-Za-z][A-Za-z ]*)$/;
let items = [];
let active = -1;
let replaceFrom = 0;

function insideQuote(text) {
  let quote = null;
  for (const c of text) {
    if (quote) { if (c === quote) quote = null; } else if (c === "'" || c === "\"") quote = c;
  }
  return quote !== null;
}

// What can complete the text before the caret: [choices, where the part being replaced begins].
function choicesFor(before) {
  if (insideQuote(before)) return [[], 0];
  const relation = before.match(RELATION_AT_END);
  if (relation && state.kinds.columns[relation[1]]) {
    const typed = relation[2].toLowerCase();
    const offered = state.kinds.kinds[state.kinds.columns[relation[1]]].filter((r) => r.startsWith(typed) && r !== typed);
    return [offered, before.length - relation[2].length];
  }
  const word = before.match(COLUMN_AT_END);
  if (!word) return [[], 0];
  const start = before.length - word[2].length;
  const previous = before.slice(0, start).trim().split(/[\s(]+/).pop() || "";
  if (previous && !KEYWORDS.has(previous.toLowerCase())) return [[], 0];
  const typed = word[2].toLowerCase();
  if (KEYWORDS.has(typed)) return [[], 0];
  const offered = Object.keys(state.kinds.columns).filter((name) => name.startsWith(typed) && name !== typed);
  return [offered, start];
}

function close() {
  $("completion").hidden = true;
  items = [];
  active = -1;
}

function draw() {
  const list = $("completion");
  list.replaceChildren();
  items.forEach((item, i) => {
    const button = list.appendChild(element("button", i === active ? "active" : null, item));
    button.type = "button";
    button.addEventListener("mousedown", (e) => { e.preventDefault(); take(i); });
  });
  const box = $("filter").getBoundingClientRect();
  list.style.left = `${box.left}px`;
  list.style.top = `${box.bottom + 2}px`;
  list.hidden = items.length === 0;
}

function offer() {
  const box = $("filter");
  if (box.selectionStart !== box.selectionEnd) { close(); return; }
  const [offered, from] = choicesFor(box.value.slice(0, box.selectionStart));
  items = offered.slice(0, MAX_ITEMS);
  active = -1;
  replaceFrom = from;
  draw();
}

function take(i) {
  const box = $("filter");
  const caret = box.selectionStart;
  const chosen = `${items[i]} `;
  box.value = box.value.slice(0, replaceFrom) + chosen + box.value.slice(caret);
  const at = replaceFrom + chosen.length;
  box.setSelectionRange(at, at);
  box.focus();
  offer();
}

// Keys the open list takes before the filter box's own (history, running the filter).
function onKey(e) {
  if ($("completion").hidden || !items.length) return;
  if (e.key === "ArrowDown") {
    active = active + 1 < items.length ? active + 1 : -1;
    draw();
  } else if (e.key === "ArrowUp") {
    active = active > -1 ? active - 1 : items.length - 1;
    draw();
  } else if (e.key === "Tab" || (e.key === "Enter" && active >= 0)) {
    take(Math.max(active, 0));
  } else {
    if (e.key === "Escape" || e.key === "Enter") close();  // Enter goes on to run the filter
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
}

export function setUpCompletion() {
  const box = $("filter");
  box.addEventListener("keydown", onKey);
  box.addEventListener("input", offer);
  box.addEventListener("blur", close);
}
