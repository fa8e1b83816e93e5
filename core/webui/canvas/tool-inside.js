// The Inside tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/living-state.js';
import { render } from '/living-template-inside.js';

export const tool = {
  id: 'inside',
  label: 'Inside',
  surface: 'inside',
  load: () => api('/api/inside/items'),
  render,
};
