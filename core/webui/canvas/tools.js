// The tools of the living canvas, in the order the library shows them. Each
// tool reads one route of the core and draws a card of it; the whole of it
// lives on the tool's own surface.
import { api } from '/living-state.js';
import { render as mindCard } from '/living-template-mind.js';
import { tool as inside } from '/living-tool-inside.js';
import { tool as intray } from '/living-tool-intray.js';
import { tool as review } from '/living-tool-review.js';
import { tool as state } from '/living-tool-state.js';
import { tool as sessions } from '/living-tool-sessions.js';
import { tool as interview } from '/living-tool-interview.js';
import { tool as settings } from '/living-tool-settings.js';
import { tool as setup } from '/living-tool-setup.js';

// The mind tool shares its explorer with the Mind surface; on the canvas it
// shows the domains only.
const mind = { id: 'mind', label: 'Mind', surface: 'mind', load: () => api('/api/mind'), render: mindCard };

export const TOOLS = [mind, inside, intray, review, state, sessions, interview, settings, setup];

export function toolById(id) {
  return TOOLS.find((t) => t.id === id) || null;
}
