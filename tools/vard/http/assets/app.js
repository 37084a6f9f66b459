// The live page: a virtualised table of every variable, kept up to date
// from the change stream (/api/v1/events).  Only the rows on screen exist in
// the page; a change patches its row when it is shown.  Every name and value
// goes in as textContent, never as markup.
'use strict';
(() => {
  const ROW_HEIGHT = 24;
  const TREND_POINTS = 60;
  const TOKEN_HEADER = 'X-Varstore-Token';

  const vars = new Map();       // id -> variable
  let order = [];               // ids shown, filtered and sorted
  let sortKey = 'id';
  let sortDir = 1;
  let filterText = '';
  let runId = null;             // the store's run, to tell a restart
  let fresh = true;             // the next snapshot replaces what is held
  let writes = false;
  const dirty = new Set();      // ids changed since the last frame
  let frameQueued = false;
  let reorderQueued = false;
  const shown = new Map();      // id -> row element on screen

  const $ = (id) => document.getElementById(id);
  const viewport = $('viewport');
  const rowsBox = $('rows');
  const stateBox = $('state');

  // The token comes in the fragment (#token=...) or the query of the URL
  // that vard printed; it is kept for this tab only and taken out of the
  // address bar.
  const token = (() => {
    const found = new URLSearchParams(location.hash.slice(1)).get('token') ||
                  new URLSearchParams(location.search).get('token');
    if (found) {
      sessionStorage.setItem('varstore-token', found);
      history.replaceState(null, '', location.pathname);
    }
    return sessionStorage.getItem('varstore-token');
  })();
  // A vard started with --http-read-token wants a token for reads as well
  // (the read token or the write token); EventSource can send it only in
  // the query.
  const readHeaders = token ? { [TOKEN_HEADER]: token } : {};
  let streamQuery = '';

  function setState(word, text) {
    stateBox.className = 'state ' + word;
    stateBox.textContent = text || word;
  }

  function notice(text, ok) {
    const box = $('notice');
    box.textContent = text;
    box.className = ok ? 'ok' : '';
  }

  function timeText(ns) {
    if (!ns) return '';
    const d = new Date(ns / 1e6);
    const pad = (n, w) => String(n).padStart(w || 2, '0');
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' +
           pad(d.getMilliseconds(), 3);
  }

  // ---- the rows on screen ----

  function makeRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    for (let i = 0; i < 8; i++) {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'cell');
      if (i === 2) cell.className = 'value';
      if (i === 3) {
        const canvas = document.createElement('canvas');
        canvas.className = 'trend';
        canvas.width = 80;
        canvas.height = 18;
        cell.appendChild(canvas);
      }
      row.appendChild(cell);
    }
    row.children[2].addEventListener('dblclick', () => startEdit(row));
    return row;
  }

  function drawTrend(canvas, points) {
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    if (points.length < 2) return;
    let lo = Math.min(...points), hi = Math.max(...points);
    if (hi === lo) { hi += 1; lo -= 1; }
    g.strokeStyle = '#3573c9';
    g.lineWidth = 1.5;
    g.beginPath();
    points.forEach((p, i) => {
      const x = (i / (TREND_POINTS - 1)) * (canvas.width - 2) + 1;
      const y = canvas.height - 2 - ((p - lo) / (hi - lo)) * (canvas.height - 4);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }

  function fill(row, v) {
    const c = row.children;
    row.dataset.id = v.id;
    c[0].textContent = v.id;
    c[1].textContent = v.name;
    c[1].title = v.name;
    if (!row.querySelector('input')) c[2].textContent = v.value;
    c[2].title = v.value;
    drawTrend(c[3].firstChild, v.trend);
    c[4].textContent = v.type;
    c[5].textContent = v.persist ? 'yes' : '';
    c[6].textContent = v.desc;
    c[6].title = v.desc;
    c[7].textContent = timeText(v.time);
    row.classList.toggle('refused', !!v.refused);
  }

  const pool = [];
  function render() {
    $('spacer').style.height = (order.length * ROW_HEIGHT) + 'px';
    const first = Math.max(0, Math.floor(viewport.scrollTop / ROW_HEIGHT));
    const count = Math.min(order.length - first, Math.ceil(viewport.clientHeight / ROW_HEIGHT) + 2);
    while (pool.length < count) pool.push(rowsBox.appendChild(makeRow()));
    shown.clear();
    for (let i = 0; i < pool.length; i++) {
      const row = pool[i];
      if (i >= count) { row.hidden = true; continue; }
      const v = vars.get(order[first + i]);
      row.hidden = false;
      row.style.transform = 'translateY(' + ((first + i) * ROW_HEIGHT) + 'px)';
      if (row.dataset.id !== String(v.id)) row.classList.remove('changed');
      fill(row, v);
      shown.set(v.id, row);
    }
    $('count').textContent = order.length === vars.size
      ? vars.size + ' variables' : order.length + ' of ' + vars.size + ' variables';
  }

  // ---- order: filter and sort ----

  function matches(v) {
    if (!filterText) return true;
    return v.name.toLowerCase().includes(filterText) ||
           v.value.toLowerCase().includes(filterText) ||
           v.desc.toLowerCase().includes(filterText);
  }

  function compare(a, b) {
    let x = a[sortKey], y = b[sortKey];
    if (sortKey === 'value' && a.type !== 'string' && b.type !== 'string') {
      x = Number(x); y = Number(y);
    }
    if (x < y) return -sortDir;
    if (x > y) return sortDir;
    return a.id - b.id;
  }

  function reorder() {
    reorderQueued = false;
    const list = [];
    for (const v of vars.values()) if (matches(v)) list.push(v);
    list.sort(compare);
    order = list.map((v) => v.id);
    render();
  }

  function queueReorder() {
    if (reorderQueued) return;
    reorderQueued = true;
    setTimeout(reorder, 50);
  }

  // ---- changes from the stream ----

  function patch() {
    frameQueued = false;
    for (const id of dirty) {
      const row = shown.get(id);
      const v = vars.get(id);
      if (!row || !v) continue;
      fill(row, v);
      row.classList.remove('changed');
      void row.offsetWidth;  // restarts the flash
      row.classList.add('changed');
    }
    dirty.clear();
  }

  function markDirty(id) {
    dirty.add(id);
    if (!frameQueued) {
      frameQueued = true;
      requestAnimationFrame(patch);
    }
  }

  function trendOf(e, old) {
    const trend = old && old.id === e.id ? old.trend : [];
    if (e.type !== 'string') {
      const n = Number(e.value);
      if (Number.isFinite(n)) {
        trend.push(n);
        if (trend.length > TREND_POINTS) trend.shift();
      }
    }
    return trend;
  }

  function take(e) {
    switch (e.kind) {
      case 'current':
      case 'define': {
        if (fresh) { vars.clear(); fresh = false; }
        const old = vars.get(e.id);
        vars.set(e.id, {
          id: e.id, name: e.name, value: e.value, type: e.type, persist: e.persist,
          desc: e.desc, time: e.time_ns, trend: trendOf(e, old),
        });
        if (!old || old.name !== e.name || e.kind === 'current') queueReorder(); else markDirty(e.id);
        break;
      }
      case 'value': {
        const v = vars.get(e.id);
        if (!v) break;
        v.value = e.value;
        v.type = e.type;
        v.time = e.time_ns;
        v.trend = trendOf(e, v);
        v.refused = false;
        markDirty(e.id);
        break;
      }
      case 'clear':
        vars.clear();
        queueReorder();
        break;
      case 'synced': {
        if (fresh) { vars.clear(); fresh = false; queueReorder(); }
        const restarted = runId !== null && runId !== e.run;
        runId = e.run;
        if (restarted) {
          setState('restarted', 'server restarted');
          setTimeout(() => { if (stateBox.classList.contains('restarted')) setState('live'); }, 2000);
        } else {
          setState('live');
        }
        break;
      }
      case 'resync':
        fresh = true;
        if (e.reason === 'restart') setState('restarted', 'server restarted');
        break;
      case 'stopped':
        setState('stopped', 'server stopped');
        break;
      default:
        break;
    }
  }

  function connect() {
    const source = new EventSource('/api/v1/events?batch=1' + streamQuery);
    source.addEventListener('open', () => { fresh = true; });
    source.addEventListener('batch', (m) => { for (const e of JSON.parse(m.data)) take(e); });
    source.addEventListener('error', () => {
      fresh = true;
      if (!stateBox.classList.contains('stopped') || source.readyState !== EventSource.OPEN) {
        setState('reconnecting');
      }
      // EventSource retries by itself, unless the server refused outright.
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
    });
  }

  // ---- editing in place ----

  function startEdit(row) {
    if (!writes) {
      notice('This vard is read-only (started without --http-write).');
      return;
    }
    const v = vars.get(Number(row.dataset.id));
    const cell = row.children[2];
    if (!v || cell.querySelector('input')) return;
    const input = document.createElement('input');
    input.value = v.value;
    cell.textContent = '';
    cell.appendChild(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (send) => {
      if (done) return;  // removing the box blurs it: finish only once
      done = true;
      const text = input.value;
      input.remove();
      cell.textContent = v.value;
      if (send) write(v, text);
    };
    input.addEventListener('keydown', (k) => {
      if (k.key === 'Enter') finish(true);
      if (k.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(false));
  }

  async function write(v, text) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers[TOKEN_HEADER] = token;
    try {
      const reply = await fetch('/api/v1/vars/' + encodeURIComponent(v.name), {
        method: 'PUT', headers, body: JSON.stringify({ value: text }),
      });
      const body = await reply.json().catch(() => ({}));
      if (reply.ok) {
        notice(v.name + ' set to ' + body.value, true);
      } else {
        v.refused = true;
        markDirty(v.id);
        notice('Edit of ' + v.name + ' refused: ' + (body.message || reply.statusText));
      }
    } catch (err) {
      notice('Edit of ' + v.name + ' failed: ' + err.message);
    }
  }

  // ---- start ----

  document.querySelectorAll('#head span[data-key]').forEach((cell) => {
    cell.addEventListener('click', () => {
      const key = cell.dataset.key;
      sortDir = key === sortKey ? -sortDir : 1;
      sortKey = key;
      document.querySelectorAll('#head span').forEach((c) => c.classList.remove('sorted-up', 'sorted-down'));
      cell.classList.add(sortDir > 0 ? 'sorted-up' : 'sorted-down');
      reorder();
    });
  });
  let filterTimer = null;
  $('filter').addEventListener('input', (ev) => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => { filterText = ev.target.value.trim().toLowerCase(); reorder(); }, 80);
  });
  viewport.addEventListener('scroll', render, { passive: true });
  window.addEventListener('resize', render);

  // Without the change stream (a remote-call module that does not serve it)
  // the page reads the whole list twice a second instead.
  async function poll() {
    try {
      const reply = await fetch('/api/v1/vars', { headers: readHeaders });
      if (!reply.ok) throw new Error(reply.statusText);
      const list = (await reply.json()).variables;
      const now = Date.now() * 1e6;
      const seen = new Set();
      let reshape = false;
      for (const e of list) {
        seen.add(e.id);
        const v = vars.get(e.id);
        if (v && v.name === e.name) {
          if (v.value !== e.value) take({ kind: 'value', id: e.id, type: e.type, value: e.value, time_ns: now });
        } else {
          take(Object.assign({ kind: 'define', time_ns: 0 }, e));
          reshape = true;
        }
      }
      for (const id of vars.keys()) if (!seen.has(id)) { vars.delete(id); reshape = true; }
      if (reshape) queueReorder();
      setState('live', 'live (polling)');
    } catch (err) {
      setState('reconnecting');
    }
    setTimeout(poll, 500);
  }

  fetch('/api/v1/info', { headers: readHeaders }).then((r) => {
    if (r.status === 401) {
      setState('stopped', 'needs a token: open the URL that vard printed');
      return null;
    }
    return r.json();
  }).then((info) => {
    if (!info) return;
    if (info.read_token && token) streamQuery = '&token=' + encodeURIComponent(token);
    writes = !!info.writes;
    document.body.classList.toggle('editable', writes);
    if (info.events) connect(); else { fresh = false; poll(); }
  }).catch(() => { setState('reconnecting'); setTimeout(() => location.reload(), 2000); });
})();
