// The In-tray tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-intray.js';

export const tool = {
  id: 'intray',
  label: 'In-tray',
  surface: 'intray',
  load: () => api('/api/day/work'),
  render,
};
