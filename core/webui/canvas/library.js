// The living canvas's library: one button per tool, the open one pressed,
// and the open tool's card with a link to its own surface.
import { el, loading, notice } from '/kit/api.js';
import { TOOLS, toolById } from '/canvas/tools.js';
import { onScope, openScope } from '/canvas/scope.js';

function toolCard(tool) {
  const body = el('div', { class: 'tool-body', 'aria-live': 'polite' }, loading());
  const load = async () => {
    body.replaceChildren(loading());
    try {
      const data = await tool.load();
      if (!data || typeof data !== 'object') throw new Error('unexpected answer');
      body.replaceChildren(...[tool.render(data)].flat(2).filter(Boolean));
      body.dataset.ready = 'true';
    } catch (err) {
      body.replaceChildren(notice(err, load));
    }
  };
  load();
  return el(
    'section',
    { class: 'card canvas-tool', 'data-tool': tool.id, 'aria-labelledby': `tool-${tool.id}-title` },
    el('h3', { id: `tool-${tool.id}-title` }, tool.label),
    body,
    el('p', {}, el('a', { href: `/?surface=${tool.surface}` }, `Open ${tool.label}`)),
  );
}

export function canvasLibrary() {
  const shelf = el('div', { class: 'canvas-library', role: 'toolbar', 'aria-label': 'Tools' },
    TOOLS.map((t) => el('button', { type: 'button', class: 'button', 'data-tool': t.id, 'aria-pressed': 'false', onclick: () => openScope(t.id) }, t.label)));
  const pane = el('div', { class: 'canvas-tool-pane' });
  const section = el('section', { class: 'card canvas-tools', 'aria-labelledby': 'canvas-tools-title' },
    el('h2', { id: 'canvas-tools-title' }, 'Tools'), shelf, pane);
  let shown = null;
  const off = onScope((id) => {
    if (!section.isConnected && shown !== null) {
      off();
      return;
    }
    const tool = toolById(id) || TOOLS[0];
    for (const b of shelf.children) b.setAttribute('aria-pressed', b.dataset.tool === tool.id ? 'true' : 'false');
    if (shown === tool.id) return;
    shown = tool.id;
    pane.replaceChildren(toolCard(tool));
  });
  section.unmount = off;
  return section;
}
