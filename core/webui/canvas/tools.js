// The tools of the living canvas, in the order the library shows them. Each
// tool reads one route of the core and draws a card of it; the whole of it
// lives on the tool's own surface.
import { api } from '/kit/api.js';
import { render as mindCard } from '/canvas/template-mind.js';
import { tool as inside } from '/canvas/tool-inside.js';
import { tool as intray } from '/canvas/tool-intray.js';
import { tool as review } from '/canvas/tool-review.js';
import { tool as state } from '/canvas/tool-state.js';
import { tool as sessions } from '/canvas/tool-sessions.js';
import { tool as interview } from '/canvas/tool-interview.js';
import { tool as settings } from '/canvas/tool-settings.js';
import { tool as setup } from '/canvas/tool-setup.js';

// The mind tool shares its explorer with the Mind surface; on the canvas it
// shows the domains only.
const mind = { id: 'mind', label: 'Mind', surface: 'mind', load: () => api('/api/mind'), render: mindCard };

export const TOOLS = [mind, inside, intray, review, state, sessions, interview, settings, setup];

export function toolById(id) {
  return TOOLS.find((t) => t.id === id) || null;
}
