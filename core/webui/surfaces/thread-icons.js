// Small line icons of the thread surfaces, drawn as SVG nodes (never parsed
// from markup) and hidden from assistive technology: the words beside them
// carry the meaning.
const NS = 'http://www.w3.org/2000/svg';

const PATHS = {
  beginning: 'M4 12h12M12 6l6 6-6 6',
  question: 'M9 9a3 3 0 1 1 4 2.8c-.7.3-1 1-1 1.7V15M12 18v.5',
  action: 'M5 12l4 4 10-10',
  process: 'M6 8h12M6 12h12M6 16h8',
  resolution: 'M6 6h12v12H6z',
  ready: 'M12 4v16M4 12h16',
  quiet: 'M6 12h12',
  closed: 'M7 7l10 10M17 7L7 17',
  other: 'M12 12m-3 0a3 3 0 1 0 6 0a3 3 0 1 0 -6 0',
};

function icon(name, cls) {
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `thread-icon ${cls}`);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const path = document.createElementNS(NS, 'path');
  path.setAttribute('d', PATHS[name] || PATHS.other);
  svg.append(path);
  return svg;
}

// The icon of a step on a thread's timeline, by its kind.
export const stepIcon = (kind) => icon(kind, `step-${PATHS[kind] ? kind : 'other'}`);

// The icon of a group of the thread index.
export const groupIcon = (group) => icon(group === 'question' ? 'question' : group, `group-${group}`);
