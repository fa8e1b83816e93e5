// The In-tray tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/living-state.js';
import { render } from '/living-template-intray.js';

export const tool = {
  id: 'intray',
  label: 'In-tray',
  surface: 'intray',
  load: () => api('/api/day/work'),
  render,
};
