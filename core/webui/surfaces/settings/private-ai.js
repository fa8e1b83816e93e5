import { api, el, fill } from '/kit/api.js';
import { facts } from '/kit/form.js';

const GB = 1000000000;

function gigabytes(bytes) {
  return `${(Number(bytes || 0) / GB).toFixed(1)} GB`;
}

// The small local model's setup as the core reports it: its own sentence,
// the download's progress and, after a failure, the owner's retry. A setup
// in progress is read again every few seconds while the card is shown.
export function privateAiCard() {
  const body = el('div');
  const section = el(
    'section',
    { class: 'card', id: 'private-ai', 'aria-labelledby': 'private-ai-title' },
    el('h2', { id: 'private-ai-title' }, 'Private AI'),
    body,
  );
  let timer = null;
  const again = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (section.isConnected) draw();
    }, 3000);
  };
  const draw = () =>
    fill(
      body,
      () => api('/api/setup/private-ai'),
      (status) => {
        const parts = [el('p', { class: 'item-body', 'data-field': 'private-ai-detail', role: 'status' }, status.detail || '')];
        const rows = [];
        if (status.model) rows.push(['Model', status.model]);
        else if (status.selected) rows.push(['Model', status.selected]);
        if (status.state === 'downloading' && status.download_bytes) {
          rows.push(['Downloaded', `${gigabytes(status.completed_bytes)} of ${gigabytes(status.download_bytes)}`]);
          parts.push(
            el('progress', {
              max: String(status.download_bytes),
              value: String(Math.min(status.completed_bytes || 0, status.download_bytes)),
              'aria-label': 'Download progress',
            }),
          );
        }
        if (rows.length) parts.unshift(facts(rows));
        if (status.state === 'error') {
          const result = el('p', { class: 'item-body', 'data-field': 'private-ai-retry' });
          const button = el('button', { type: 'button', class: 'button' }, 'Retry');
          button.addEventListener('click', async () => {
            button.disabled = true;
            try {
              const answer = await api('/api/setup/private-ai/retry', { body: {} });
              result.textContent = answer.ok ? 'Starting again…' : 'Setup is not waiting for a retry.';
              again();
            } catch (err) {
              result.textContent = err && err.message ? err.message : 'The retry could not be asked for.';
              button.disabled = false;
            }
          });
          parts.push(button, result);
        }
        if (status.managed && ['starting', 'checking', 'downloading', 'testing'].includes(status.state)) again();
        return parts;
      },
    );
  draw();
  return section;
}
