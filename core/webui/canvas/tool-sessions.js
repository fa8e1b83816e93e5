// The Sessions tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-sessions.js';

export const tool = {
  id: 'sessions',
  label: 'Sessions',
  surface: 'sessions',
  load: () => api('/api/guided-sessions'),
  render,
};
