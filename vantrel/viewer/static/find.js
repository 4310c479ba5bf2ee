// The find bar (Ctrl+F): moves to the next (Enter, F3) or previous (Shift+Enter, Shift+F3)
// row of the result that the text finds, without filtering. A text that reads as a filter is
// that filter; any other text is found in the columns shown (letter case ignored). The scan
// runs on the server from the selected row and wraps around; a newer find cancels an older.
import {$, numberText} from "./util.js";
import {state} from "./state.js";
import {findRow} from "./goto.js";
import {select} from "./table.js";

let serial = 0;  // the latest find asked for: the answers of older ones are dropped

function isOpen() {
  return !$("findbar").hidden;
}

function openFind() {
  $("findbar").hidden = false;
  $("find").focus();
  $("find").select();
}

function closeFind() {
  serial++;
  $("findbar").hidden = true;
  $("scroller").focus();
}

async function findNext(backward) {
  const text = $("find").value;
  if (!text.trim() || !state.result) return;
  const mine = ++serial;
  $("find-count").textContent = "Finding…";
  const found = await findRow(text, backward, state.shown.join(","));
  if (mine !== serial) return;
  if (!found) { $("find-count").textContent = ""; return; }
  const kind = found.kind === "filter" ? "filter" : "text";
  if (found.position === null) {
    $("find-count").textContent = `No match (as ${kind})`;
    return;
  }
  $("find-count").textContent = `${numberText(found.rank)} of ${numberText(found.count)} (as ${kind})`;
  select(found.position);
}

export function setUpFind() {
  const box = $("find");
  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter") { e.preventDefault(); findNext(e.shiftKey); }
    else if (e.key === "Escape") { e.preventDefault(); closeFind(); }
  });
  box.addEventListener("input", () => { $("find-count").textContent = ""; });
  $("find-next").addEventListener("click", () => findNext(false));
  $("find-prev").addEventListener("click", () => findNext(true));
  $("find-close").addEventListener("click", closeFind);
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      openFind();
    } else if (e.key === "F3") {
      e.preventDefault();
      if (isOpen() && $("find").value.trim()) findNext(e.shiftKey); else openFind();
    }
  });
}
