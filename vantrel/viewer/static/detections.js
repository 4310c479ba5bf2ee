// The Detections tab: the detection rules given with `vantrel view --rules`, each with its
// level, tags and count of events; a click on a rule filters the events to its own.
import {$, api, element, numberText} from "./util.js";
import {state} from "./state.js";

let onFilter = () => {};

// Adds the tab (before the tabs' end, shown when the viewer has rules) and its panel;
// `filter(text)` runs a filter text, `show(tab)` shows a tab.
export function setUpDetections({filter, show}) {
  onFilter = filter;
  const button = element("button", null, "Detections");
  button.type = "button";
  button.dataset.tab = "detections";
  button.hidden = true;
  button.addEventListener("click", () => show("detections"));
  api("/api/logs/0/detections?check=1").then((reply) => { button.hidden = !(reply.ok && reply.body.rules); });
  $("tabs").insertBefore(button, document.querySelector("#tabs .tabs-end"));
  const panel = element("section", "tab-panel view");
  panel.id = "tab-detections";
  panel.hidden = true;
  panel.appendChild(element("div", "view-body")).id = "detections-body";
  document.querySelector("main.panes").insertBefore(panel, $("properties"));
}

// The rule's events as a filter text.
export const eventsFilter = (events) => `event_index in (${events.join(", ")})`;

export async function showDetections() {
  const body = $("detections-body");
  body.replaceChildren(element("p", "muted", "Running the rules…"));
  const reply = await api(`/api/logs/${state.logId}/detections`);
  if (!reply.ok) {
    body.replaceChildren(element("p", "error", reply.body.error || "The rules could not be run."));
    return;
  }
  if (!reply.body.rules) {
    body.replaceChildren(element("p", "muted", "No rules: start the viewer with --rules FOLDER."));
    return;
  }
  const found = reply.body.detections;
  if (!found.length) {
    body.replaceChildren(element("p", "muted", "No rule fired."));
    return;
  }
  const table = element("table", "view-table detections");
  const head = element("tr");
  for (const name of ["Rule", "Level", "Tags", "Events"]) head.appendChild(element("th", null, name));
  table.appendChild(head);
  for (const rule of found) {
    const row = element("tr", "clickable");
    row.title = "Show this rule's events";
    row.appendChild(element("td", null, rule.title));
    row.appendChild(element("td", null, rule.level));
    row.appendChild(element("td", null, rule.tags.join(", ")));
    row.appendChild(element("td", "n", numberText(rule.events.length)));
    row.addEventListener("click", () => onFilter(eventsFilter(rule.events)));
    table.appendChild(row);
  }
  body.replaceChildren(table);
}
