// Zoom of the day line: one shared view of the day (a window of minutes,
// from the whole day down to a quarter hour) over every lane. The lanes'
// tracks are 1440 minutes tall in pixels of the current scale and their
// blocks sit in percent of that height, so zooming only resizes the tracks
// and scrolls the viewports; nothing is laid out again.
// Wheel with Ctrl (a trackpad pinch arrives so), a two-finger pinch, the
// keys + and − (0 for the whole day) and the zoom buttons all change it.
// Transitions follow the smooth zoom path of the vendored interpolator when
// it loaded, else the view jumps.

export const DAY_MINUTES = 1440;
export const MIN_SPAN = 15;
const STEP = 2;
const GLIDE_MS = [150, 450];

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function dayZoom({ from = 480, to = 1320, onChange = () => {} } = {}) {
  const viewports = [];
  let span = clamp(to - from, MIN_SPAN, DAY_MINUTES);
  let top = clamp(from, 0, DAY_MINUTES - span);
  let syncing = false;
  let frame = 0;
  // Where the view is heading: quick presses add up instead of restarting
  // from a view still in motion.
  let goal = { span, top };
  let animating = false;

  const height = () => Math.max(1, ...viewports.map((v) => v.clientHeight));

  function apply() {
    const perMin = height() / span;
    syncing = true;
    for (const v of viewports) {
      const track = v.firstElementChild;
      if (track) track.style.height = `${Math.round(DAY_MINUTES * perMin)}px`;
      v.scrollTop = top * perMin;
      v.dataset.span = String(Math.round(span));
      v.dataset.density = String(tickStep(span));
    }
    syncing = false;
    onChange({ span, top });
  }

  // The minute at the middle of the view after a scroll of any lane.
  function scrolled(v) {
    // Scroll events of the view's own moves arrive late; only the owner's
    // scrolling moves the goal.
    if (syncing || animating) return;
    top = clamp(v.scrollTop / (height() / span), 0, DAY_MINUTES - span);
    goal = { span, top };
    syncing = true;
    for (const other of viewports) if (other !== v) other.scrollTop = v.scrollTop;
    syncing = false;
  }

  function setView(nextSpan, centre, animate = true) {
    nextSpan = clamp(nextSpan, MIN_SPAN, DAY_MINUTES);
    const nextTop = clamp(centre - nextSpan / 2, 0, DAY_MINUTES - nextSpan);
    goal = { span: nextSpan, top: nextTop };
    cancelAnimationFrame(frame);
    const d3 = globalThis.d3;
    const glide = animate && d3 && typeof d3.interpolateZoom === 'function'
      ? d3.interpolateZoom([0, top + span / 2, span], [0, nextTop + nextSpan / 2, nextSpan])
      : null;
    if (!glide || matchMedia('(prefers-reduced-motion: reduce)').matches) {
      animating = false;
      span = nextSpan;
      top = nextTop;
      apply();
      return;
    }
    const start = performance.now();
    animating = true;
    const ms = clamp(glide.duration || 300, GLIDE_MS[0], GLIDE_MS[1]);
    const tick = (now) => {
      const f = Math.min(1, (now - start) / ms);
      const [, cy, w] = f < 1 ? glide(f) : [0, nextTop + nextSpan / 2, nextSpan];
      span = clamp(w, MIN_SPAN, DAY_MINUTES);
      top = clamp(cy - span / 2, 0, DAY_MINUTES - span);
      apply();
      if (f < 1) frame = requestAnimationFrame(tick);
      // The last move's scroll event is let through a frame later.
      else requestAnimationFrame(() => { animating = false; });
    };
    frame = requestAnimationFrame(tick);
  }

  const centre = () => goal.top + goal.span / 2;
  const zoomIn = (at = centre()) => setView(goal.span / STEP, at);
  const zoomOut = (at = centre()) => setView(goal.span * STEP, at);
  const whole = () => setView(DAY_MINUTES, DAY_MINUTES / 2);

  // The minute under a pointer's vertical position in a viewport.
  function minuteAt(v, clientY) {
    const box = v.getBoundingClientRect();
    return (v.scrollTop + clientY - box.top) / (height() / span);
  }

  function onKey(event) {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const t = event.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
    if (event.key === '+' || event.key === '=') zoomIn();
    else if (event.key === '-' || event.key === '−' || event.key === '_') zoomOut();
    else if (event.key === '0') whole();
    else return;
    event.preventDefault();
  }

  function attach(v) {
    viewports.push(v);
    v.addEventListener('scroll', () => scrolled(v), { passive: true });
    v.addEventListener('wheel', (event) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      const at = minuteAt(v, event.clientY);
      const factor = Math.exp(clamp(event.deltaY, -100, 100) / 100);
      setView(goal.span * factor, at - (at - centre()) * factor, false);
    }, { passive: false });
    v.addEventListener('keydown', onKey);
    // Two touching fingers: the span follows the distance between them.
    const touches = new Map();
    let pinch = null;
    v.addEventListener('pointerdown', (e) => {
      if (e.pointerType !== 'touch') return;
      touches.set(e.pointerId, e.clientY);
      if (touches.size === 2) {
        const [a, b] = [...touches.values()];
        pinch = { distance: Math.abs(a - b) || 1, span, at: minuteAt(v, (a + b) / 2) };
      }
    });
    v.addEventListener('pointermove', (e) => {
      if (!touches.has(e.pointerId)) return;
      touches.set(e.pointerId, e.clientY);
      if (!pinch || touches.size !== 2) return;
      const [a, b] = [...touches.values()];
      setView(pinch.span * (pinch.distance / (Math.abs(a - b) || 1)), pinch.at, false);
    });
    const lift = (e) => {
      touches.delete(e.pointerId);
      if (touches.size < 2) pinch = null;
    };
    v.addEventListener('pointerup', lift);
    v.addEventListener('pointercancel', lift);
    return v;
  }

  return {
    attach,
    apply,
    // A new render brings new viewports; the view itself stays.
    reset: () => {
      viewports.length = 0;
    },
    zoomIn: () => zoomIn(),
    zoomOut: () => zoomOut(),
    whole,
    show: (fromMin, toMin, animate = false) => setView(toMin - fromMin, (fromMin + toMin) / 2, animate),
    get span() {
      return span;
    },
    get top() {
      return top;
    },
  };
}

// Minutes of the day as the ruler's clock text, 0 to 1440.
export function clockText(min) {
  const m = clamp(Math.round(min), 0, DAY_MINUTES);
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

// The tick marks worth drawing at a span: hours, then halves and quarters.
export function tickStep(spanMinutes) {
  if (spanMinutes <= 90) return 15;
  if (spanMinutes <= 240) return 30;
  if (spanMinutes <= 720) return 60;
  return 120;
}
