// The page's shared state: the log shown, the current result, the column settings.

export const state = {
  logs: [],
  logId: 0,
  columns: [],        // every column of /api/columns: {name, label, type, filter}
  labels: {},         // column name -> header text
  kinds: {kinds: {}, columns: {}},  // /api/relations: relations by kind, each column's kind
  rules: [],          // the filter dialog's rules, as a rule file holds them
  zone: "UTC",        // the time zone of the times shown and of times in filters
  base: null,         // the filter's result in event order: {handle, count, total, ms}
  result: null,       // the result shown: the base, or the base sorted
  sort: null,         // {column, descending}, or null for the events' order
  highlight: null,    // handle of the highlighting filter's result, or null
  highlightText: "",  // that filter's text
  blocks: new Map(),  // block number -> {rows, highlighted} (null while being fetched)
  selected: -1,       // position in the result
  anchor: -1,         // where a range of selected rows begins (-1: the selected row alone)
  opened: null,       // event index whose properties are shown (or asked for)
  bookmarks: new Map(),  // event index -> its label, the marks of the log shown
  shown: [],          // names of the columns on screen, in order
  widths: {},         // column name -> width in pixels
};

export const column = (name) => state.columns.find((c) => c.name === name);
