// CSV text that Excel opens as UTF-8: a byte-order mark, CRLF line ends, and fields quoted when
// they hold a comma, a double quote, a line break or blanks at either end.

// A cell that a spreadsheet program would take for a formula gets an apostrophe in front, which
// makes it text.
const FORMULA_START = /^[=+\-@\t\r]/;

function quote(value) {
  let text = String(value ?? '');
  if (FORMULA_START.test(text)) text = `'${text}`;
  return /[",\r\n]|^\s|\s$/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// rows is a list of lists of texts; the first is usually the header.
export function toCsv(rows) {
  return `\uFEFF${rows.map((row) => row.map(quote).join(',')).join('\r\n')}\r\n`;
}

// Offers content (a Blob, or a text saved as CSV) to the browser as a download named fileName.
export function download(fileName, content) {
  const blob =
    content instanceof Blob ? content : new Blob([content], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  // Revoked later, since revoking at once can cancel a download that has not started yet.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
