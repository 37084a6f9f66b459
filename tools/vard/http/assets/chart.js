// The live page's chart: the history of one or more numeric variables on
// one time axis, drawn with uPlot (served by vard beside the page).  What
// the archive holds comes from GET /api/v1/history, cut into about one
// bucket for every two pixels (min, max and mean of each: the mean is the
// line, min to max the band around it); the values that the page's change
// stream brings are added as they come, so a chart that shows "now" moves
// on by itself.  Zoom: drag across the plot or turn the wheel; pan:
// shift-drag, the arrow buttons or the arrow keys; a double-click goes back
// to the chosen span up to now.  A window away from "now" is fetched anew
// in the detail that fits it.  app.js opens it (a click on a row) and hands
// it every change.
'use strict';
window.varstoreChart = (() => {
  const SPANS = [[900, '15 min'], [3600, '1 h'], [6 * 3600, '6 h'], [86400, '24 h'],
                 [7 * 86400, '7 d']];
  const COLOURS = ['#2f6fd0', '#d0492f', '#2e9d57', '#9b47c9', '#c98a12', '#1a9aa8', '#c2417a',
                   '#5a6372'];
  const MAX_SERIES = COLOURS.length;
  const MAX_POINTS = 20000;  // kept per variable, the oldest go first
  const MIN_SPAN = 1;        // seconds: the closest zoom
  const REFILL_MS = 5000;    // after values the stream skipped, the archive is read again

  const $ = (id) => document.getElementById(id);
  const panel = $('chart');
  const plotBox = $('chart-plot');
  const legend = $('chart-series');
  const status = $('chart-status');

  let headers = {};
  let notice = () => {};
  const charted = [];        // {id, name, colour, t, mean, min, max, values, from}
  let span = 3600;           // seconds shown while following
  let follow = true;         // the window ends now
  let view = null;           // {min, max} while not following
  let plot = null;
  let drawQueued = false;
  let fetchTimer = null;
  let fetchRound = 0;
  let archive = '';          // what the last fetch said of the archive
  let tick = null;
  let scaleEach = false;     // each variable on a value scale of its own
  let refill = null;

  const now = () => Date.now() / 1000;
  const windowNow = () => (follow ? { min: now() - span, max: now() } : view);

  // ---- the data ----

  function dropOldest(s) {
    const extra = s.t.length - MAX_POINTS;
    if (extra <= 0) return;
    for (const key of ['t', 'mean', 'min', 'max']) s[key].splice(0, extra);
  }

  // One value from the stream: a point whose min, max and mean are itself.
  function addPoint(s, t, value) {
    const n = Number(value);
    if (!Number.isFinite(n)) return;
    // The stream and a fetch may both hold the latest values: keep time order.
    if (s.t.length && t <= s.t[s.t.length - 1]) return;
    s.t.push(t); s.mean.push(n); s.min.push(n); s.max.push(n);
    s.values += 1;
    dropOldest(s);
  }

  // A series as GET /api/v1/history gives it: buckets (time, min, max, mean)
  // or raw values (time, value).
  function fromReply(s, reply, from) {
    const mean = reply.mean || reply.value || [];
    const t = reply.time || [];
    const kept = { t: [], mean: [], min: [], max: [] };
    // The value in force when the window begins: the line starts there.
    const held = reply.before ? Number(reply.before.value) : NaN;
    if (Number.isFinite(held) && !(t.length && t[0] <= from)) {
      kept.t.push(from); kept.mean.push(held); kept.min.push(held); kept.max.push(held);
    }
    for (let i = 0; i < t.length; i++) {
      const m = Number(mean[i]);
      if (mean[i] === null || !Number.isFinite(m)) continue;
      kept.t.push(t[i]);
      kept.mean.push(m);
      kept.min.push(reply.min ? Number(reply.min[i]) : m);
      kept.max.push(reply.max ? Number(reply.max[i]) : m);
    }
    // Values the stream brought after what the archive had written stay.
    const last = kept.t.length ? kept.t[kept.t.length - 1] : from;
    for (let i = 0; i < s.t.length; i++) {
      if (s.t[i] <= last) continue;
      kept.t.push(s.t[i]); kept.mean.push(s.mean[i]); kept.min.push(s.min[i]); kept.max.push(s.max[i]);
    }
    Object.assign(s, kept);
    s.values = reply.count ? reply.count.reduce((a, b) => a + b, 0) : t.length;
    dropOldest(s);
  }

  // ---- fetching the archive ----

  function fetchSoon(delay) {
    clearTimeout(fetchTimer);
    fetchTimer = setTimeout(fetchWindow, delay || 0);
  }

  async function fetchWindow() {
    if (!charted.length) return;
    const round = ++fetchRound;
    const w = windowNow();
    const points = Math.max(10, Math.min(2000, Math.round(plotBox.clientWidth / 2)));
    const query = 'names=' + charted.map((s) => encodeURIComponent(s.name)).join(',') +
                  '&from=' + w.min.toFixed(3) + '&to=' + w.max.toFixed(3) + '&points=' + points;
    let reply, body;
    try {
      reply = await fetch('/api/v1/history?' + query, { headers });
      body = await reply.json().catch(() => ({}));
    } catch (err) {
      if (round === fetchRound) setArchive('the history could not be read: ' + err.message);
      return;
    }
    if (round !== fetchRound) return;  // a newer window was asked for meanwhile
    if (!reply.ok) {
      const why = body.message || reply.statusText;
      // Other history reads fill the server's few places: try again soon.
      if (body.error === 'busy') { fetchSoon(1000); return; }
      // Without an archive (vard --history off) the chart still shows what
      // the stream brings from now on.
      setArchive(body.error === 'no_history' ? 'no archive here (' + why + '): values since the chart opened'
        : 'the history was refused: ' + why);
      return;
    }
    for (const got of body.series || []) {
      const s = charted.find((c) => c.name === got.name);
      if (s) fromReply(s, got, w.min);
    }
    setArchive('');
  }

  function setArchive(text) {
    archive = text;
    queueDraw();
  }

  // ---- drawing ----

  // One x array for every variable (uPlot draws aligned data): the times of
  // all joined, each series null where it has no point of its own.  A value
  // holds until the next change: while the chart follows now, each line
  // goes on to now at its last value.
  function aligned() {
    const end = now();
    const tables = charted.map((s) => {
      const n = s.t.length;
      if (!follow || !n || s.t[n - 1] >= end) return [s.t, s.mean, s.min, s.max];
      return [s.t.concat(end), s.mean.concat(s.mean[n - 1]), s.min.concat(s.min[n - 1]),
              s.max.concat(s.max[n - 1])];
    });
    if (!tables.length) return [[]];
    return tables.length === 1 ? tables[0] : uPlot.join(tables);
  }

  const stepped = uPlot.paths.stepped({ align: 1 });

  function options() {
    const series = [{}];
    const bands = [];
    // With a scale each, every variable fills the plot's height; the axes
    // then belong to the first two, in their colours.
    const scaleOf = (i) => (scaleEach ? 'v' + i : 'y');
    charted.forEach((s, i) => {
      const at = 1 + i * 3;
      series.push({ label: s.name, stroke: s.colour, width: 1.5, spanGaps: true, scale: scaleOf(i),
                    paths: stepped, points: { size: 5 } });
      for (const bound of [' min', ' max']) {
        series.push({ label: s.name + bound, stroke: 'transparent', spanGaps: true, paths: stepped,
                      scale: scaleOf(i), points: { show: false } });
      }
      bands.push({ series: [at + 2, at + 1], fill: s.colour + '33' });
    });
    const axes = [{ stroke: '#5a6372', grid: { stroke: '#eef0f3' }, values: timeTicks },
                  { scale: scaleOf(0), stroke: scaleEach ? charted[0].colour : '#5a6372',
                    grid: { stroke: '#eef0f3' }, size: 64 }];
    if (scaleEach && charted.length > 1) {
      axes.push({ scale: 'v1', side: 1, stroke: charted[1].colour, grid: { show: false }, size: 64 });
    }
    return {
      width: Math.max(200, plotBox.clientWidth),
      height: Math.max(120, plotBox.clientHeight),
      series,
      bands,
      legend: { show: false },
      scales: { x: { time: true, auto: false } },
      axes,
      cursor: {
        // A drag selects; the chart zooms to the selection itself (select
        // hook), so that every change of the window is the chart's own.
        drag: { x: true, y: false, setScale: false },
        bind: {
          // Shift or the middle button pans; a plain drag zooms.
          mousedown: (u, targ, handler) => (e) => {
            if (e.shiftKey || e.button === 1) { startPan(u, e); return null; }
            return handler(e);
          },
          dblclick: () => () => { goLive(); return null; },
        },
      },
      hooks: {
        setSelect: [zoomToSelection],
        setCursor: [showCursor],
      },
    };
  }

  function rebuild() {
    if (plot) plot.destroy();
    plot = null;
    plotBox.textContent = '';
    if (!charted.length) return;
    plot = new uPlot(options(), aligned(), plotBox);
    plot.over.addEventListener('wheel', wheelZoom, { passive: false });
    draw();
  }

  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(draw);
  }

  function draw() {
    drawQueued = false;
    if (!plot) return;
    const w = windowNow();
    plot.batch(() => {
      plot.setData(aligned(), false);
      plot.setScale('x', w);
    });
    showLegend();
    const counts = charted.map((s) => s.name + ': ' + s.values + (s.values === 1 ? ' value' : ' values'));
    status.textContent = (follow ? 'last ' + spanText(span) : 'from ' + stamp(w.min) + ' to ' + stamp(w.max)) +
                         ' \u00B7 ' + counts.join(', ') + (archive ? ' \u00B7 ' + archive : '');
    panel.dataset.points = charted.map((s) => s.t.length).join(',');
    $('chart-live').disabled = follow;
  }

  // The time axis in the clock of the table (24 hours, local time): seconds
  // where the ticks are seconds apart, the date where they are days apart
  // or the day changes.
  function timeTicks(u, splits, axis, space, step) {
    const pad = (n) => String(n).padStart(2, '0');
    let day = null;
    return splits.map((t) => {
      const d = new Date(t * 1000);
      const date = pad(d.getMonth() + 1) + '-' + pad(d.getDate());
      let text = pad(d.getHours()) + ':' + pad(d.getMinutes());
      if (step < 60) text += ':' + pad(d.getSeconds());
      if (step >= 86400) text = date;
      else if (day !== null && day !== date) text = date + ' ' + text;
      day = date;
      return text;
    });
  }

  function spanText(seconds) {
    const known = SPANS.find(([s]) => s === seconds);
    if (known) return known[1];
    if (seconds < 120) return Math.round(seconds) + ' s';
    if (seconds < 7200) return Math.round(seconds / 60) + ' min';
    return (seconds / 3600).toFixed(1) + ' h';
  }

  function stamp(seconds) {
    return window.varstoreFormat.timeText(seconds * 1e9, Date.now());
  }

  // ---- the legend: each variable with its value under the cursor ----

  function showLegend() {
    for (const chip of legend.children) {
      const s = charted.find((c) => c.name === chip.dataset.name);
      if (s) chip.querySelector('.swatch').style.background = s.colour;
    }
  }

  function makeChip(s) {
    const chip = document.createElement('span');
    chip.className = 'chip';
    chip.dataset.name = s.name;
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    const name = document.createElement('span');
    name.textContent = s.name;
    const value = document.createElement('span');
    value.className = 'at';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '\u00D7';
    remove.title = 'take ' + s.name + ' off the chart';
    remove.addEventListener('click', () => removeSeries(s.name));
    chip.append(swatch, name, value, remove);
    legend.appendChild(chip);
  }

  function showCursor(u) {
    const idx = u.cursor.idx;
    charted.forEach((s, i) => {
      const chip = legend.children[i];
      if (!chip) return;
      // The value held there: the last point of this variable at or before it.
      const line = u.data[1 + i * 3];
      let v = null;
      for (let j = idx === null || idx === undefined ? -1 : idx; j >= 0 && v === null; j--) {
        if (line[j] !== null && line[j] !== undefined) v = line[j];
      }
      chip.querySelector('.at').textContent = v === null ? ''
        : window.varstoreFormat.shortReal(String(v)).replace(/\.0$/, '');
    });
    const x = idx === null || idx === undefined ? null : u.data[0][idx];
    $('chart-at').textContent = x === null || x === undefined ? '' : stamp(x);
  }

  // ---- zoom and pan ----

  function zoomToSelection(u) {
    const { left, width } = u.select;
    if (width < 2) return;
    const min = u.posToVal(left, 'x');
    const max = u.posToVal(left + width, 'x');
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    // A selection up to the right end keeps following now.
    if (left + width >= u.over.clientWidth - 1 && follow) setWindow(min, now());
    else setWindow(min, max);
  }

  function setWindow(min, max) {
    const size = Math.max(MIN_SPAN, max - min);
    // A window that reaches now follows it again.
    if (min + size >= now() - 0.001) { follow = true; span = size; } else {
      follow = false;
      view = { min, max: min + size };
    }
    fetchSoon(150);
    queueDraw();
  }

  function wheelZoom(e) {
    e.preventDefault();
    const w = windowNow();
    const rect = plot.over.getBoundingClientRect();
    const at = w.min + (w.max - w.min) * Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
    const factor = e.deltaY < 0 ? 0.75 : 1 / 0.75;
    // While the chart follows now, now stays its right end.
    if (follow) setWindow(w.max - (w.max - w.min) * factor, w.max);
    else setWindow(at - (at - w.min) * factor, at + (w.max - at) * factor);
  }

  function pan(fraction) {
    const w = windowNow();
    const shift = (w.max - w.min) * fraction;
    setWindow(w.min + shift, w.max + shift);
  }

  function startPan(u, down) {
    const start = windowNow();
    const width = u.over.getBoundingClientRect().width;
    const move = (e) => {
      const shift = ((down.clientX - e.clientX) / width) * (start.max - start.min);
      follow = false;
      view = { min: start.min + shift, max: start.max + shift };
      queueDraw();
    };
    const up = (e) => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      move(e);
      setWindow(view.min, view.max);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }

  function goLive() {
    follow = true;
    fetchSoon(0);
    queueDraw();
  }

  // ---- what the page calls ----

  function removeSeries(name) {
    const at = charted.findIndex((s) => s.name === name);
    if (at < 0) return;
    charted.splice(at, 1);
    legend.children[at].remove();
    if (!charted.length) { close(); return; }
    rebuild();
  }

  function close() {
    charted.length = 0;
    legend.textContent = '';
    if (plot) plot.destroy();
    plot = null;
    panel.hidden = true;
    clearInterval(tick);
    clearTimeout(refill);
    clearTimeout(fetchTimer);
    tick = refill = null;
    fetchRound += 1;  // an answer still under way is for a chart no longer there
    window.dispatchEvent(new Event('resize'));  // the table takes the room back
  }

  function unusedColour() {
    return COLOURS.find((c) => !charted.some((s) => s.colour === c)) || COLOURS[0];
  }

  // Puts variable v (the page's record of it) on the chart, opening the
  // chart when it is closed.
  function open(v) {
    if (v.type === 'text') {
      notice(v.name + ' holds text: only numbers are charted.');
      return;
    }
    if (charted.some((s) => s.name === v.name)) return;
    if (charted.length >= MAX_SERIES) {
      notice('The chart shows at most ' + MAX_SERIES + ' variables: take one off first.');
      return;
    }
    const s = { id: v.id, name: v.name, colour: unusedColour(), t: [], mean: [], min: [], max: [],
                values: 0 };
    // Until the archive answers, the value the page holds.
    if (v.time) addPoint(s, v.time / 1e9, v.value);
    charted.push(s);
    makeChip(s);
    if (panel.hidden) {
      panel.hidden = false;
      follow = true;
      window.dispatchEvent(new Event('resize'));
      tick = setInterval(() => { if (follow) queueDraw(); }, 1000);
    }
    rebuild();
    fetchSoon(0);
  }

  // A change from the page's stream (every kind; only values are drawn).
  function take(e) {
    if (!charted.length) return;
    // After the stream was lost (vard restarted, or the page fell behind)
    // the archive has what the page missed meanwhile.
    if (e.kind === 'synced') fetchSoon(500);
    if (e.kind !== 'value') return;
    const s = charted.find((c) => c.id === e.id && c.name === e.name);
    if (!s) return;
    addPoint(s, e.time_ns / 1e9, e.value);
    // The stream leaves out values that came faster than the page reads
    // (skipped); the archive has them: read the window again a little later.
    if (e.skipped > 0 && !refill) {
      refill = setTimeout(() => { refill = null; fetchSoon(0); }, REFILL_MS);
    }
    if (follow || e.time_ns / 1e9 <= view.max) queueDraw();
  }

  function init(options) {
    headers = options.headers || {};
    notice = options.notice || notice;
  }

  // ---- the panel's controls ----

  for (const [seconds, text] of SPANS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = text;
    button.dataset.span = seconds;
    button.title = 'the last ' + text;
    button.addEventListener('click', () => { span = seconds; goLive(); });
    $('chart-spans').appendChild(button);
  }
  $('chart-back').addEventListener('click', () => pan(-0.5));
  $('chart-forward').addEventListener('click', () => pan(0.5));
  $('chart-live').addEventListener('click', goLive);
  $('chart-scales').addEventListener('click', () => {
    scaleEach = !scaleEach;
    $('chart-scales').textContent = scaleEach ? 'a scale each' : 'one scale';
    rebuild();
  });
  $('chart-close').addEventListener('click', close);
  panel.addEventListener('keydown', (e) => {
    if (e.target.tagName === 'INPUT') return;
    if (e.key === 'ArrowLeft') pan(-0.25);
    if (e.key === 'ArrowRight') pan(0.25);
  });
  window.addEventListener('resize', () => {
    if (plot) plot.setSize({ width: Math.max(200, plotBox.clientWidth),
                             height: Math.max(120, plotBox.clientHeight) });
  });

  return { init, open, take, close, names: () => charted.map((s) => s.name) };
})();
