// The Interview tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-interview.js';

export const tool = {
  id: 'interview',
  label: 'Interview',
  surface: 'interview',
  load: () => api('/api/interview/pending'),
  render,
};
