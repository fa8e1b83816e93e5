// The Review tool of the living canvas: where it reads, how its card is
// drawn and the surface that holds all of it.
import { api } from '/kit/api.js';
import { render } from '/canvas/template-review.js';

export const tool = {
  id: 'review',
  label: 'Review',
  surface: 'review',
  load: () => api('/api/review/pending'),
  render,
};
