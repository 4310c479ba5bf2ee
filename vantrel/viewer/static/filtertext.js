// Filter texts the page writes: rules for a value of a column, quoted as the server's filter
// text reads them (a quote inside is written twice; a backslash is an ordinary character).

export const quoted = (value) => `'${String(value).replaceAll("'", "''")}'`;

// The rule keeping (`include`) or dropping events whose `column` holds `value`; null for a
// column that filters cannot test. `column` is {name, filter} from /api/columns. Text columns
// compare the whole text, ignoring letter case, as plain text.
export function ruleFor(column, value, include) {
  if (value === null || value === undefined || typeof value === "object") return null;
  if (column.filter !== "compare" && column.filter !== "regex") return null;
  return `${column.name} ${include ? "==" : "!="} ${quoted(value)}`;
}

// `filter` narrowed by `rule`. A text with "or" in it is put in parentheses first, since
// "and" binds tighter ("a or b and r" would keep every a).
export function withRule(filter, rule) {
  const text = filter.trim();
  if (!text) return rule;
  return /\bor\b/i.test(text) ? `(${text}) and ${rule}` : `${text} and ${rule}`;
}

// The rules keeping the times from `first` to `last` (texts as the histogram gives them).
export const timeRule = (first, last) => `timestamp >= ${quoted(first)} and timestamp <= ${quoted(last)}`;
