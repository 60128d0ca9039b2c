// Conversions between the API's RFC 3339 texts and the browser's local time.

const pad = (number, width = 2) => String(number).padStart(width, '0');

// The instant of an RFC 3339 text, or null. The server writes up to nine fraction digits;
// Date reads three.
export function parseTime(text) {
  if (!text) return null;
  const date = new Date(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(date.getTime()) ? null : date;
}

// "YYYY-MM-DD HH:MM" in local time; the empty text for a missing time or the zero time
// (year 1) that the server reports when a record has none.
export function formatLocal(text) {
  const date = parseTime(text);
  if (!date || date.getFullYear() <= 1) return '';
  return `${localDate(date)} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function localDate(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The value of a datetime-local input showing the instant of text in local time.
export function toLocalInput(text) {
  const date = parseTime(text);
  if (!date || date.getFullYear() <= 1) return '';
  return `${localDate(date)}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The local time of a datetime-local value ("2026-12-20T15:30") as RFC 3339 with the browser's
// offset at that time ("2026-12-20T15:30:00+08:00"), or null when the value is not a time.
export function localInputToRfc3339(value) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(value || '');
  if (!match) return null;
  const [year, month, day, hours, minutes, seconds] = match
    .slice(1)
    .map((part) => Number(part ?? 0));
  const date = new Date(year, month - 1, day, hours, minutes, seconds);
  // The fields of date, not of value: a time skipped by a daylight-saving change moves forward.
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const zone =
    offset === 0
      ? 'Z'
      : `${sign}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
  const time = `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
  return `${localDate(date)}T${time}${zone}`;
}
