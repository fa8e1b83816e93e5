// The Mind tool's card on the living canvas: what Kavio holds, by domain.
// Texts from the core go in as text.
import { el } from '/kit/api.js';

export function render(data) {
  const model = data.model || {};
  const graph = (model.coverage && model.coverage.graph) || {};
  const domains = model.domains || [];
  return [
    el('p', { class: 'tool-count' }, `${graph.nodes ?? 0} records, ${graph.edges ?? 0} connections`),
    el('ul', { class: 'list tool-lines' }, domains.slice(0, 7).map((d) =>
      el('li', { 'data-domain': d.id || d.key || '' }, `${d.label || ''}: ${d.total ?? 0}`))),
  ];
}
