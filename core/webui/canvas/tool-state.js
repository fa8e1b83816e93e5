// The State tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-state.js';

export const tool = {
  id: 'state',
  label: 'State',
  surface: 'state',
  load: () => api('/api/states/derived'),
  render,
};
