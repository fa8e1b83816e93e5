// The Inside tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-inside.js';

export const tool = {
  id: 'inside',
  label: 'Inside',
  surface: 'inside',
  load: () => api('/api/inside/items'),
  render,
};
