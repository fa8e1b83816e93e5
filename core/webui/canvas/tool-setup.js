// The Set up tool of the living canvas: the health board's checks, the
// ones that need attention named, and the surface that holds the rest.
import { api, el } from '/kit/api.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function render(data) {
  const checks = data.checks || [];
  return [
    el('p', { class: 'tool-count' }, data.problems ? count(data.problems, 'check needs attention', 'checks need attention') : 'Every check passed.'),
    el('ul', { class: 'list tool-lines' }, checks.filter((c) => c.ok !== true).slice(0, 5).map((c) =>
      el('li', { 'data-check': c.name || '' }, c.name || ''))),
  ];
}

export const tool = {
  id: 'setup',
  label: 'Set up',
  surface: 'setup',
  load: () => api('/api/setup/status'),
  render,
};
