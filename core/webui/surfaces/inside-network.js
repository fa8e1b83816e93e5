// One item's journey drawn: the five stages as a row each, recorded or not,
// and the graph the item reached. Every text is inserted as text. Shared by
// the window and the private preview, so it builds its own nodes.
import { journeyGraph, journeyRows } from '/kit/inside-model.js';
import { drawGraph } from '/kit/graph-layout.js';

function node(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  return n;
}

// `timeText` words the stages' instants for the owner.
export function drawJourney(journey, timeText) {
  const root = node('section', 'inside-journey');
  root.dataset.ref = journey.ref || '';
  const list = node('ol', 'inside-stages');
  for (const row of journeyRows(journey, timeText)) {
    const li = node('li', `inside-stage${row.recorded ? ' is-recorded' : ''}`);
    li.dataset.stage = row.key;
    li.dataset.recorded = String(row.recorded);
    li.append(node('span', 'item-title', row.label));
    if (!row.recorded) li.append(node('span', 'item-meta', 'Nothing recorded'));
    for (const line of row.lines) li.append(node('span', 'inside-stage-line', line));
    list.append(li);
  }
  root.append(list);
  const graph = journeyGraph(journey);
  if (graph.nodes.length) root.append(drawGraph(graph, { width: 520, height: 300, seeds: graph.nodes.map((n) => n.id), label: 'What this item reached' }));
  return root;
}
