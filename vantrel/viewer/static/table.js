// The event table: fetches and draws only the rows in view, in blocks, and keeps a selected
// row that the keyboard moves.
import {$, api, element} from "./util.js";
import {state} from "./state.js";

const ROW_PX = 22;            // must match --row in style.css
const BLOCK_ROWS = 100;       // rows fetched per request
const KEPT_BLOCKS = 60;       // blocks cached; the oldest go first
const MAX_SPACER_PX = 8e6;    // browsers cap element heights; beyond this the scroll is scaled
// Columns of times and durations, drawn with figures of one width so that their digits align.
const TIME_COLUMNS = new Set(["time_of_day", "timestamp", "duration"]);
const FOLLOW_MS = 80;         // the properties follow the selection once it rests this long

const hooks = {onError: () => {}, onOpen: () => {}, onStale: () => {}};

export function setUpTable(given) {
  Object.assign(hooks, given);
  const scroller = $("scroller");
  scroller.addEventListener("scroll", () => requestAnimationFrame(draw));
  scroller.addEventListener("keydown", onKey);
  window.addEventListener("resize", draw);
}

export function resetRows() {
  state.blocks = new Map();
  draw();
}

export function layout() {
  const count = state.result ? state.result.count : 0;
  $("spacer").style.height = `${Math.min(count * ROW_PX, MAX_SPACER_PX)}px`;
}

const rowRoom = () => Math.max(ROW_PX, $("scroller").clientHeight - ROW_PX);  // less the header
const fullRows = () => Math.max(1, Math.floor(rowRoom() / ROW_PX));
const scaled = (count) => count * ROW_PX > MAX_SPACER_PX;

// The first row in view and where the row layer sits, for the current scroll position.
function viewport() {
  const scroller = $("scroller");
  const count = state.result ? state.result.count : 0;
  const visible = Math.ceil(rowRoom() / ROW_PX) + 1;
  if (!scaled(count)) {
    const first = Math.floor(scroller.scrollTop / ROW_PX);
    return {first, visible, top: first * ROW_PX};
  }
  const room = Math.max(1, MAX_SPACER_PX - rowRoom());
  const fraction = Math.min(1, scroller.scrollTop / room);
  const first = Math.round(fraction * Math.max(0, count - fullRows()));
  return {first, visible, top: scroller.scrollTop};
}

// Scrolls so that `first` is the first row in view.
function scrollToFirst(first) {
  const count = state.result.count;
  const scroller = $("scroller");
  if (!scaled(count)) {
    scroller.scrollTop = first * ROW_PX;
    return;
  }
  const room = Math.max(1, MAX_SPACER_PX - rowRoom());
  scroller.scrollTop = (first / Math.max(1, count - fullRows())) * room;
}

export function rowAt(position) {
  const block = state.blocks.get(Math.floor(position / BLOCK_ROWS));
  return block ? block.rows[position % BLOCK_ROWS] : undefined;
}

function isMarked(position) {
  const block = state.blocks.get(Math.floor(position / BLOCK_ROWS));
  return Boolean(block && block.highlighted && block.highlighted[position % BLOCK_ROWS]);
}

// The columns a block reads: those shown, and the time behind "Time of Day" for its rules.
const wantedColumns = () => Array.from(new Set([...state.shown, "timestamp"]));

async function fetchBlock(block) {
  const r = state.result;
  const highlight = state.highlight;
  state.blocks.set(block, null);
  let query = `offset=${block * BLOCK_ROWS}&limit=${BLOCK_ROWS}&columns=${encodeURIComponent(wantedColumns().join(","))}`;
  if (highlight) query += `&highlight=${highlight}`;
  const reply = await api(`/api/results/${r.handle}/rows?${query}`);
  if (state.result !== r || state.highlight !== highlight) return;  // replaced meanwhile
  if (!reply.ok) {
    state.blocks.delete(block);
    if (reply.status === 404 && highlight) hooks.onStale();  // the highlight's result was dropped
    else hooks.onError(reply.body.error);
    return;
  }
  state.blocks.set(block, {rows: reply.body.rows, highlighted: reply.body.highlighted});
  while (state.blocks.size > KEPT_BLOCKS) state.blocks.delete(state.blocks.keys().next().value);
  draw();
  if (Math.floor(state.selected / BLOCK_ROWS) === block) follow();
}

export function draw() {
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
  line.dataset.position = String(position);
  if (position % 2) line.classList.add("odd");
  const [low, high] = selectedRange();
  if (position >= low && position <= high) line.classList.add("selected");
  if (isMarked(position)) line.classList.add("marked");
  if (!row) line.classList.add("pending");
  else line.dataset.event = String(row.event_index);
  if (row && state.bookmarks.has(row.event_index)) line.classList.add("bookmarked");
  for (const name of state.shown) {
    const cell = line.appendChild(element("span", "cell", row ? row[name] : ""));
    cell.dataset.column = name;
    if (TIME_COLUMNS.has(name)) cell.classList.add("time");
  }
  line.addEventListener("click", (e) => select(position, e.shiftKey));
  return line;
}

// The first and last position of the rows selected: from the anchor to the selected row.
export function selectedRange() {
  if (state.selected < 0) return [-1, -1];
  const anchor = state.anchor < 0 ? state.selected : state.anchor;
  return [Math.min(anchor, state.selected), Math.max(anchor, state.selected)];
}

// Makes `position` the selected row and scrolls it into view; `extend` keeps the rows from
// the anchor selected too (Shift with a click or a key).
export function select(position, extend = false) {
  const r = state.result;
  if (!r || !r.count) return;
  if (!extend || state.selected < 0) state.anchor = -1;
  else if (state.anchor < 0) state.anchor = state.selected;
  state.selected = Math.max(0, Math.min(r.count - 1, position));
  const {first} = viewport();
  const rows = fullRows();
  if (state.selected < first) scrollToFirst(state.selected);
  else if (state.selected > first + rows - 1) scrollToFirst(state.selected - rows + 1);
  draw();
  follow();
}

// The properties follow the selected row once its block has arrived and the selection has
// rested a moment: a held arrow key asks the server once per pause, not once per row.
let followTimer = 0;
function follow() {
  clearTimeout(followTimer);
  followTimer = setTimeout(open, FOLLOW_MS);
}

// Opens the selected row's properties (once its block has arrived), unless they are shown.
function open() {
  const row = rowAt(state.selected);
  if (row && row.event_index !== state.opened) {
    state.opened = row.event_index;
    hooks.onOpen(row.event_index);
  }
}

const KEY_STEPS = {
  ArrowDown: () => 1,
  ArrowUp: () => -1,
  PageDown: () => fullRows() - 1,
  PageUp: () => -(fullRows() - 1),
};

function onKey(event) {
  const r = state.result;
  if (!r) return;
  let target = null;
  if (event.key in KEY_STEPS) target = Math.max(0, state.selected) + KEY_STEPS[event.key]();
  else if (event.key === "Home") target = 0;
  else if (event.key === "End") target = r.count - 1;
  else if (event.key === "Enter") open();
  else return;
  event.preventDefault();
  if (target !== null) select(target, event.shiftKey);
}
