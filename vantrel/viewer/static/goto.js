// Moves to another row of the result: to an event index or a time typed in "Jump to", to the
// next (or previous) highlighted row, and the server's find that both of those and the find
// bar use: a scan from the selected row that wraps around the result's ends.
import {$, PAGE_ID, api, numberText, postJson} from "./util.js";
import {state} from "./state.js";
import {quoted} from "./filtertext.js";
import {rowAt, select} from "./table.js";

const hooks = {onError: () => {}, onStatus: () => {}};
const EVENT_INDEX = /^\d+$/;
const FULL_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d{1,7})?)?$/;
const TIME_OF_DAY = /^\d\d:\d\d(:\d\d(\.\d{1,7})?)?$/;
const JUMP_HINT = "Jump to takes an event index (1234), a time (2024-02-03T04:05:06.1234567) or a time of day (04:05:06)";

export function setUpGoto(given) {
  Object.assign(hooks, given);
  $("jump").addEventListener("keydown", (e) => { if (e.key === "Enter") jump($("jump").value.trim()); });
  $("next-marked").addEventListener("click", () => nextHighlighted(false));
  $("prev-marked").addEventListener("click", () => nextHighlighted(true));
}

// The server's find over the current result: the row after (before, `backward`) the selected
// one that `text` (a filter, or plain text in the `columns`) matches. Answers {position,
// event_index, rank, count}, or null when a newer find replaced it or it failed.
export async function findRow(text, backward, columns = "", from = state.selected) {
  const r = state.result;
  const reply = await postJson(`/api/results/${r.handle}/find`, {text, backward, from, columns, page: PAGE_ID});
  if (state.result !== r || reply.status === 409) return null;
  if (!reply.ok) { hooks.onError(reply.body.error); return null; }
  hooks.onError(null);
  hooks.onStatus(null);
  return reply.body;
}

// The rows of a time of day: the date of the selected row (else the first one) before it.
function fullTime(text) {
  if (FULL_TIME.test(text)) return text;
  if (!TIME_OF_DAY.test(text)) return null;
  const row = rowAt(Math.max(0, state.selected)) || rowAt(0);
  const date = row && typeof row.timestamp === "string" ? row.timestamp.split("T")[0] : null;
  return date && /^\d{4}-/.test(date) ? `${date}T${text}` : null;
}

// Selects the row of `event`, or where the result holds no such event, the next one it does.
export async function goToEvent(event) {
  const r = state.result;
  if (!r) return;
  const reply = await api(`/api/results/${r.handle}/position?event=${event}`);
  if (state.result !== r) return;
  if (!reply.ok) { hooks.onError(reply.body.error); return; }
  const place = reply.body;
  if (place.position === null) { hooks.onStatus("The result is empty."); return; }
  hooks.onError(null);
  hooks.onStatus(null);
  select(place.position);
  if (!place.exact) hooks.onStatus(`Event ${event} is not in this result: at event ${place.event_index}, the next one it holds.`);
}

async function jump(text) {
  const r = state.result;
  if (!r || !text) return;
  if (EVENT_INDEX.test(text)) {
    goToEvent(Number(text));
    return;
  }
  const time = fullTime(text);
  if (!time) { hooks.onError(JUMP_HINT); return; }
  // The first row at or after that time, in the zone the times are shown in.
  const found = await findRow(`timestamp >= ${quoted(time)}`, false, "", -1);
  if (!found) return;
  if (found.position === null) hooks.onStatus(`No event of this result at or after ${time}.`);
  else select(found.position);
}

async function nextHighlighted(backward) {
  if (!state.result || !state.highlightText) return;
  const found = await findRow(state.highlightText, backward);
  if (!found) return;
  if (found.position === null) { hooks.onStatus("No highlighted row in this result."); return; }
  select(found.position);
  hooks.onStatus(`Highlighted row ${numberText(found.rank)} of ${numberText(found.count)}`);
}

// Whether the highlighted-row buttons apply: there is a highlighting filter.
export function showHighlightMoves() {
  for (const id of ["next-marked", "prev-marked"]) $(id).disabled = !state.highlightText;
}
