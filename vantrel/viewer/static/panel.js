// The properties panel beside the event table: shown or hidden by its button, and as wide as
// its left edge is dragged; both remembered by the browser.
import {$, loadSetting, saveSetting} from "./util.js";

const DEFAULT_WIDTH = 420;
const MIN_WIDTH = 200;
const MIN_TABLE_PX = 240;  // the table keeps at least this much room
const panel = {hidden: Boolean(loadSetting("propertiesHidden", false)), width: Number(loadSetting("propertiesWidth", DEFAULT_WIDTH)) || DEFAULT_WIDTH};
let onEventsTab = true;

function widest() {
  return Math.max(MIN_WIDTH, window.innerWidth - MIN_TABLE_PX);
}

function apply() {
  const aside = $("properties");
  aside.hidden = panel.hidden || !onEventsTab;
  aside.style.width = `${Math.min(panel.width, widest())}px`;
  const button = $("properties-toggle");
  button.hidden = !onEventsTab;
  button.textContent = panel.hidden ? "Show properties" : "Hide properties";
  button.setAttribute("aria-pressed", String(!panel.hidden));
}

// Whether the events tab (the only one with the panel) is shown.
export function panelOnTab(events) {
  onEventsTab = events;
  apply();
}

export function setUpPanel() {
  $("properties-toggle").addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    saveSetting("propertiesHidden", panel.hidden);
    apply();
  });
  const edge = $("properties-edge");
  edge.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    const from = event.clientX;
    const width = $("properties").getBoundingClientRect().width;
    edge.setPointerCapture(event.pointerId);
    const move = (e) => {
      panel.width = Math.round(Math.max(MIN_WIDTH, Math.min(widest(), width + from - e.clientX)));
      apply();
    };
    const end = () => {
      edge.removeEventListener("pointermove", move);
      edge.removeEventListener("pointerup", end);
      saveSetting("propertiesWidth", panel.width);
    };
    edge.addEventListener("pointermove", move);
    edge.addEventListener("pointerup", end);
  });
  apply();
}
