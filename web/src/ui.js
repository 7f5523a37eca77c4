// Small helpers of the page's controls: elements by id, messages, downloads.

export const $ = (id) => document.getElementById(id);

export function showMessage(element, text, kind) {
  element.textContent = text;
  element.classList.toggle('info', kind === 'info');
  element.hidden = !text;
}

export function download(bytes, name, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(
    bytes instanceof Blob ? bytes : new Blob([bytes], { type: type || 'application/octet-stream' }),
  );
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

export function baseName(name) {
  return name.replace(/\.[^.]*$/, '') || 'movie';
}

// 1536 -> "1.5 KB", in units of 1024 bytes, as flash sizes are given.
export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  const unit = bytes < 1024 * 1024 ? 1024 : 1024 * 1024;
  const name = unit === 1024 ? 'KB' : 'MB';
  if (bytes % unit === 0) return `${bytes / unit} ${name}`;
  return `${(bytes / unit).toFixed(unit === 1024 ? 1 : 2)} ${name}`;
}

export function showTab(name) {
  for (const t of ['player', 'maker']) {
    $(t).hidden = t !== name;
    $('tab-' + t).setAttribute('aria-selected', String(t === name));
  }
}
