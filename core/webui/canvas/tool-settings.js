// The Settings tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-settings.js';

export const tool = {
  id: 'settings',
  label: 'Settings',
  surface: 'settings',
  load: () => api('/api/settings'),
  render,
};
