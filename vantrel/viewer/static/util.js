// Small helpers shared by the page's modules: the API call, element building, saved settings.

export const $ = (id) => document.getElementById(id);
export const numberText = (n) => Number(n).toLocaleString("en-US");
export const PAGE_ID = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2));

export async function api(path, options) {
  const response = await fetch(path, {credentials: "same-origin", ...options});
  let body = null;
  try { body = await response.json(); } catch (e) { body = {error: response.statusText}; }
  return {ok: response.ok, status: response.status, body};
}

export function postJson(path, payload) {
  return api(path, {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(payload),
  });
}

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A table of {columns, rows} as a view answers it; `format(name, value)` shapes a cell.
export function dataTable(columns, rows, labels, format) {
  const table = element("table", "data");
  const head = element("tr");
  for (const name of columns) head.appendChild(element("th", null, labels[name] || name.replaceAll("_", " ")));
  table.appendChild(element("thead")).appendChild(head);
  const body = table.appendChild(element("tbody"));
  for (const row of rows) {
    const tr = body.appendChild(element("tr"));
    for (const name of columns) {
      const cell = tr.appendChild(element("td"));
      const shown = format ? format(name, row[name]) : row[name];
      if (shown instanceof Node) cell.appendChild(shown); else cell.textContent = shown ?? "";
    }
  }
  return table;
}

// Settings kept by the browser between visits; a broken or missing entry gives `fallback`.
export function loadSetting(key, fallback) {
  try {
    const text = localStorage.getItem(`vantrel.${key}`);
    return text === null ? fallback : JSON.parse(text);
  } catch (e) {
    return fallback;
  }
}

export function saveSetting(key, value) {
  try { localStorage.setItem(`vantrel.${key}`, JSON.stringify(value)); } catch (e) { /* full or off */ }
}
