// Small helpers shared by the page's modules: the API call, element building, saved settings.

export const $ = (id) => document.getElementById(id);
export const numberText = (n) => Number(n).toLocaleString("en-US");
export const PAGE_ID = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2));

// The tab's session token: sent in a header with every API call and kept in the tab's
// sessionStorage for reloads, never in a cookie (which the browser would also send to every
// other server on this host, whatever its port).
const TOKEN_PARAM = "token";
const SESSION_KEY = "vantrel.session";
let session = null;

function storedSession() {
  try { return sessionStorage.getItem(SESSION_KEY); } catch (e) { return null; }
}

function storeSession(token) {
  try { sessionStorage.setItem(SESSION_KEY, token); } catch (e) { /* off: this load only */ }
}

async function call(path, options) {
  const response = await fetch(path, {...options, credentials: "omit"});
  let body = null;
  try { body = await response.json(); } catch (e) { body = {error: response.statusText}; }
  return {ok: response.ok, status: response.status, body};
}

function jsonOptions(payload, headers) {
  return {method: "POST", headers: {"Content-Type": "application/json", ...headers}, body: JSON.stringify(payload)};
}

// Opens the tab's session before any other call. A one-time token in the address leaves the
// address bar (and the tab's history) at once and is traded for the tab's own token; a reload
// finds that token in sessionStorage. Answers null, or why the tab has no session.
export async function openSession() {
  const address = new URL(location.href);
  const once = address.searchParams.get(TOKEN_PARAM);
  if (once !== null) {
    address.searchParams.delete(TOKEN_PARAM);
    history.replaceState(history.state, "", `${address.pathname}${address.search}${address.hash}`);
    const reply = await call("/api/session", jsonOptions({}, {Authorization: `Bearer ${once}`}));
    if (reply.ok) {
      session = reply.body.session;
      storeSession(session);
      return null;
    }
    // A used link reopened (Back) in a tab that already has its session: that one goes on.
    session = storedSession();
    return session ? null : reply.body.error;
  }
  session = storedSession();
  return session ? null : "This tab has no session: open the URL that `vantrel view` printed, or press Enter in its terminal for a new one.";
}

const withSession = (options) => ({...options, headers: {...options.headers, Authorization: `Bearer ${session}`}, credentials: "omit"});

export function api(path, options = {}) {
  return call(path, withSession(options));
}

// The API's response itself (a file to download rather than JSON), with the tab's session.
export const apiResponse = (path, options = {}) => fetch(path, withSession(options));

export function postJson(path, payload) {
  return api(path, jsonOptions(payload));
}

// Characters of a log's texts that are never shown raw (as vantrel/printable.py does for the
// terminal and the report): control characters as a string escape (\x1b, \n), the
// bidirectional controls as their code point (<U+202E>), which would otherwise reorder the text
// around them, and lone surrogates as U+FFFD.
const UNPRINTABLE = /[\x00-\x1f\x7f-\x9f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
const NAMED_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"};
const hex = (code, digits) => code.toString(16).padStart(digits, "0");

function escaped(ch) {
  const code = ch.charCodeAt(0);
  if (ch in NAMED_ESCAPES) return NAMED_ESCAPES[ch];
  if (code <= 0xff) return `\\x${hex(code, 2)}`;
  if (code >= 0xd800 && code <= 0xdfff) return "\ufffd";
  if (code === 0x2028 || code === 0x2029) return `\\u${hex(code, 4)}`;
  return `<U+${hex(code, 4).toUpperCase()}>`;
}

export const printable = (text) => String(text).replace(UNPRINTABLE, escaped);

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = printable(text);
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
      if (shown instanceof Node) cell.appendChild(shown); else cell.textContent = printable(shown ?? "");
    }
  }
  return table;
}

// Offers `blob` as a download named `name`.
export function saveBlob(blob, name) {
  const link = element("a");
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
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
