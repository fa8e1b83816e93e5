// The State tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/living-state.js';
import { render } from '/living-template-state.js';

export const tool = {
  id: 'state',
  label: 'State',
  surface: 'state',
  load: () => api('/api/states/derived'),
  render,
};
