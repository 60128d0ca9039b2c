// CSV text that Excel opens as UTF-8: a byte-order mark, CRLF line ends, and fields quoted when
// they hold a comma, a double quote, a line break or blanks at either end.

function quote(value) {
  const text = String(value ?? '');
  return /[",\r\n]|^\s|\s$/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// rows is a list of lists of texts; the first is usually the header.
export function toCsv(rows) {
  return `\uFEFF${rows.map((row) => row.map(quote).join(',')).join('\r\n')}\r\n`;
}

// Offers text to the browser as a download named fileName.
export function download(fileName, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  // Revoked later, since revoking at once can cancel a download that has not started yet.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
