// The filter dialog: a list of Include/Exclude rules (column, relation, value, action,
// enabled), and-ed with the filter box. The server reads them as rule files are read, so it
// names a bad rule by its position; files are loaded from disk and saved as a download in the
// same JSON form.
import {$, element, loadSetting, postJson, saveBlob, saveSetting} from "./util.js";
import {state} from "./state.js";

const SAVED_NAME = "rules.json";
const LIST_RELATIONS = new Set(["in", "not in"]);
const hooks = {apply: () => {}, onError: () => {}};
let editing = -1;  // the position of the rule in the editor, or -1 for a new one

const ruleText = (rule) => `${rule.column} ${rule.relation} ${JSON.stringify(rule.value)}`;

export function enabledRules() {
  return state.rules.filter((r) => r.enabled);
}

function remember(rules) {
  state.rules = rules;
  saveSetting("rules", rules);
  $("rules-button").textContent = rules.length ? `Rules (${enabledRules().length}/${rules.length}) ▾` : "Rules ▾";
  drawList();
}

// The rules changed: the filter runs again with them.
function keep(rules) {
  remember(rules);
  hooks.apply();
}

// --- the list -------------------------------------------------------------------------------

function drawList() {
  const list = $("rules-list");
  list.replaceChildren();
  if (!state.rules.length) { list.appendChild(element("p", "hint", "No rules: every event passes.")); return; }
  state.rules.forEach((rule, i) => {
    const line = list.appendChild(element("div", `rule ${rule.action}`));
    line.dataset.position = String(i + 1);
    const box = line.appendChild(element("input"));
    box.type = "checkbox";
    box.checked = rule.enabled;
    box.title = "Enabled";
    box.addEventListener("change", () => keep(state.rules.map((r, j) => (j === i ? {...r, enabled: box.checked} : r))));
    line.appendChild(element("span", "action", rule.action === "include" ? "Include" : "Exclude"));
    line.appendChild(element("span", "text", ruleText(rule)));
    const edit = line.appendChild(element("button", "edit", "Edit"));
    edit.addEventListener("click", () => startEdit(i));
    const remove = line.appendChild(element("button", "remove", "Remove"));
    remove.addEventListener("click", () => keep(state.rules.filter((_, j) => j !== i)));
  });
}

// --- the editor -----------------------------------------------------------------------------

function fillRelations() {
  const kind = state.kinds.columns[$("rule-column").value];
  const picker = $("rule-relation");
  const before = picker.value;
  picker.replaceChildren();
  for (const relation of state.kinds.kinds[kind] || []) picker.appendChild(element("option", null, relation)).value = relation;
  if ([...picker.options].some((o) => o.value === before)) picker.value = before;
}

function startEdit(i) {
  const rule = state.rules[i];
  editing = i;
  $("rule-column").value = rule.column;
  fillRelations();
  $("rule-relation").value = rule.relation;
  $("rule-value").value = Array.isArray(rule.value) ? rule.value.join(", ") : String(rule.value);
  $("rule-action").value = rule.action;
  $("rule-add").textContent = `Change rule ${i + 1}`;
}

function stopEdit() {
  editing = -1;
  $("rule-value").value = "";
  $("rule-add").textContent = "Add";
}

// The rule in the editor; a list relation takes comma-separated values.
function editedRule() {
  const relation = $("rule-relation").value;
  const typed = $("rule-value").value;
  const value = LIST_RELATIONS.has(relation) ? typed.split(",").map((v) => v.trim()).filter((v) => v) : typed;
  const enabled = editing >= 0 ? state.rules[editing].enabled : true;
  return {column: $("rule-column").value, relation, value, action: $("rule-action").value, enabled};
}

function addRule() {
  const rule = editedRule();
  const rules = editing >= 0 ? state.rules.map((r, j) => (j === editing ? rule : r)) : [...state.rules, rule];
  stopEdit();
  keep(rules);
}

// --- files ----------------------------------------------------------------------------------

// Rules as a file holds them (a list, or an object with "rules"), checked by the server.
async function checked(rules) {
  const reply = await postJson("/api/rules", {rules});
  if (!reply.ok) { hooks.onError(reply.body.error); return null; }
  return reply.body.rules;
}

async function loadFile(file) {
  let data;
  try { data = JSON.parse(await file.text()); } catch (e) { hooks.onError(`${file.name}: not a rule file: ${e.message}`); return; }
  const rules = await checked(Array.isArray(data) ? data : (data && data.rules) || []);
  if (rules) { hooks.onError(null); stopEdit(); keep(rules); }
}

async function saveFile() {
  const rules = await checked(state.rules);
  if (!rules) return;
  saveBlob(new Blob([`${JSON.stringify(rules, null, 2)}\n`], {type: "application/json"}), SAVED_NAME);
}

export function setUpRules(given) {
  Object.assign(hooks, given);
  const columns = $("rule-column");
  for (const c of state.columns.filter((c) => state.kinds.columns[c.name])) columns.appendChild(element("option", null, c.label)).value = c.name;
  columns.value = "process_name";
  fillRelations();
  columns.addEventListener("change", fillRelations);
  $("rule-add").addEventListener("click", addRule);
  $("rule-value").addEventListener("keydown", (e) => { if (e.key === "Enter") addRule(); });
  $("rules-button").addEventListener("click", () => { $("rules-dialog").hidden = !$("rules-dialog").hidden; });
  $("rules-close").addEventListener("click", () => { $("rules-dialog").hidden = true; });
  $("rules-save").addEventListener("click", saveFile);
  $("rules-load").addEventListener("click", () => $("rules-file").click());
  $("rules-file").addEventListener("change", () => {
    const file = $("rules-file").files[0];
    $("rules-file").value = "";
    if (file) loadFile(file);
  });
  const saved = loadSetting("rules", []);
  remember(Array.isArray(saved) ? saved : []);
}
