// The live page: a virtualised table of every variable, kept up to date
// from the change stream (/api/v1/events).  Only the rows on screen exist in
// the page; a change patches its row when it is shown.  Every name and value
// goes in as textContent, never as markup.  Pinned rows (kept in local
// storage by name) come first; with "group by prefix" the rest are grouped
// by the part of the name before its first "_", each group collapsible.
'use strict';
(() => {
  const F = window.varstoreFormat;
  const Chart = window.varstoreChart;  // chart.js: the history of rows clicked
  const ROW_HEIGHT = 24;
  const TREND_POINTS = 60;
  const TOKEN_HEADER = 'X-Varstore-Token';
  const CELLS = ['c-pin', 'c-id', 'c-name', 'c-value', 'c-trend', 'c-type', 'c-persist', 'c-desc',
                 'c-time'];
  const [PIN, ID, NAME, VALUE, TREND, TYPE, PERSIST, DESC, TIME] = CELLS.map((_, i) => i);

  const vars = new Map();       // id -> variable
  let order = [];               // what is shown: {id} rows and {group} heads
  let sortKey = 'id';
  let sortDir = 1;
  let filterText = '';
  let runId = null;             // the store's run, to tell a restart
  let fresh = true;             // the next snapshot replaces what is held
  let writes = false;           // vard takes writes ...
  let tokenWrites = false;      // ... and this page's token is the write token
  let tokenFile = '';           // what to tell when the token does not work
  const dirty = new Set();      // ids changed since the last frame
  let frameQueued = false;
  let reorderQueued = false;
  let widthsDue = true;         // a name or description came or changed
  const shown = new Map();      // id -> row element on screen

  const $ = (id) => document.getElementById(id);
  const viewport = $('viewport');
  const rowsBox = $('rows');
  const stateBox = $('state');

  // Saved choices of this browser (not of the tab): pins and collapsed
  // groups by name, so that they survive reloads and restarts of vard.
  const saved = (key) => { try { return JSON.parse(localStorage.getItem(key)) || []; } catch (e) { return []; } };
  const pins = new Set(saved('varstore-pins'));
  const collapsed = new Set(saved('varstore-collapsed'));
  const keep = (key, set) => localStorage.setItem(key, JSON.stringify([...set]));
  let grouping = localStorage.getItem('varstore-group') === '1';

  // The token comes in the fragment (#token=...) or the query of the URL
  // that vard printed; it is kept for this tab only and taken out of the
  // address bar.
  function takeToken() {
    const found = new URLSearchParams(location.hash.slice(1)).get('token') ||
                  new URLSearchParams(location.search).get('token');
    if (found) {
      sessionStorage.setItem('varstore-token', found);
      history.replaceState(null, '', location.pathname);
    }
    return found;
  }
  takeToken();
  const token = sessionStorage.getItem('varstore-token');
  // A new URL with a token pasted into this tab: start over with it.
  window.addEventListener('hashchange', () => { if (takeToken()) location.reload(); });
  // A vard started with --http-read-token wants a token for reads as well
  // (the read token or the write token); EventSource can send it only in
  // the query.
  const readHeaders = token ? { [TOKEN_HEADER]: token } : {};
  let streamQuery = '';

  if (Chart) Chart.init({ headers: readHeaders, notice: (text) => notice(text) });

  function setState(word, text) {
    stateBox.className = 'state ' + word;
    stateBox.textContent = text || word;
    // Values shown while the server is out of reach may be old: greyed.
    document.body.classList.toggle('lost', word === 'reconnecting' || word === 'stopped');
  }

  function notice(text, ok) {
    const box = $('notice');
    box.textContent = text;
    box.className = ok ? 'ok' : '';
  }

  const TOKEN_HELP = 'open the URL that vard printed at its start (on a terminal it carries ' +
                     'the token), or add #token= and the token from ';

  // ---- the rows on screen ----

  function makeRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    CELLS.forEach((name, i) => {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'cell');
      cell.className = name;
      if (i === TREND) {
        const canvas = document.createElement('canvas');
        canvas.className = 'trend';
        canvas.width = 80;
        canvas.height = 18;
        const range = document.createElement('span');
        range.className = 'range';
        range.append(document.createElement('span'), document.createElement('span'));
        cell.append(canvas, range);
      }
      row.appendChild(cell);
    });
    row.children[VALUE].addEventListener('dblclick', () => startEdit(row));
    row.children[PIN].addEventListener('click', () => {
      const v = vars.get(Number(row.dataset.id));
      if (!v || row.dataset.group) return;
      if (pins.has(v.name)) pins.delete(v.name); else pins.add(v.name);
      keep('varstore-pins', pins);
      reorder();
    });
    row.addEventListener('click', (ev) => {
      const group = row.dataset.group;
      if (!group) {
        // A click on a row charts it; the star pins, and with editing on
        // the value cell is for the double-click that edits.
        const cell = ev.target.closest('span[role=cell]');
        if (cell === row.children[PIN] || (tokenWrites && cell === row.children[VALUE])) return;
        const v = vars.get(Number(row.dataset.id));
        if (v && Chart) Chart.open(v);
        return;
      }
      if (collapsed.has(group)) collapsed.delete(group); else collapsed.add(group);
      keep('varstore-collapsed', collapsed);
      reorder();
    });
    return row;
  }

  // A group's head reuses a row of the pool: its cells are emptied, not
  // replaced, so that their handlers stay.
  function fillGroup(row, item) {
    const c = row.children;
    row.className = 'row group';
    row.dataset.group = item.group;
    delete row.dataset.id;
    CELLS.forEach((_, i) => {
      if (i !== TREND) { c[i].textContent = ''; c[i].title = ''; }
    });
    F.drawTrend(c[TREND].firstChild, [], TREND_POINTS);
    for (const line of c[TREND].lastChild.children) line.textContent = '';
    c[TREND].title = '';
    c[NAME].textContent = (collapsed.has(item.group) ? '\u25B8 ' : '\u25BE ') + item.group +
                          ' (' + item.count + ')';
    c[NAME].title = item.group + '_*: click to ' + (collapsed.has(item.group) ? 'open' : 'close');
  }

  function fill(row, v, member) {
    const c = row.children;
    row.classList.remove('group');
    delete row.dataset.group;
    row.dataset.id = v.id;
    row.classList.toggle('pinned', pins.has(v.name));
    row.classList.toggle('member', !!member);
    c[PIN].textContent = pins.has(v.name) ? '\u2605' : '\u2606';
    c[PIN].title = pins.has(v.name) ? 'unpin' : 'pin to the top';
    c[ID].textContent = v.id;
    c[NAME].textContent = v.name;
    c[NAME].title = v.name;
    const editing = row.querySelector('input');
    if (!editing) c[VALUE].textContent = F.valueText(v.type, v.value);
    c[VALUE].classList.toggle('num', v.type !== 'text');
    c[VALUE].title = v.value + (tokenWrites ? '  (double-click to edit)' : '');
    F.drawTrend(c[TREND].firstChild, v.trend, TREND_POINTS);
    const [hi, lo] = F.rangeText(v.trend);
    c[TREND].lastChild.firstChild.textContent = hi || '';
    c[TREND].lastChild.lastChild.textContent = lo || '';
    c[TREND].title = hi ? 'range ' + lo + ' to ' + hi + ' since the page opened' : '';
    c[TYPE].textContent = v.type;
    c[PERSIST].textContent = v.persist ? 'yes' : '';
    c[DESC].textContent = v.desc;
    c[DESC].title = v.desc;
    c[TIME].textContent = F.timeText(v.time);
    row.classList.toggle('refused', !!v.refused);
  }

  // The name and description columns as wide as their longest text (up
  // to the 31 characters either may have), measured in the cells' font.
  function fitColumns() {
    widthsDue = false;
    const pen = document.createElement('canvas').getContext('2d');
    // The heads' font (bold) measures the rows' texts with room to spare.
    const style = getComputedStyle($('head').children[NAME]);
    pen.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
    let name = pen.measureText('name \u25BC').width, desc = pen.measureText('description \u25BC').width;
    for (const v of vars.values()) {
      name = Math.max(name, pen.measureText(v.name).width + (grouping ? 12 : 0));
      desc = Math.max(desc, pen.measureText(v.desc).width);
    }
    const table = $('table').style;
    table.setProperty('--name-width', Math.ceil(name + 16) + 'px');
    table.setProperty('--desc-width', Math.ceil(Math.min(desc, 360) + 16) + 'px');
  }

  const pool = [];
  function render() {
    if (widthsDue) fitColumns();
    $('spacer').style.height = (order.length * ROW_HEIGHT) + 'px';
    // The heads stay above their columns when the rows have a scrollbar.
    $('head').style.paddingRight = (viewport.offsetWidth - viewport.clientWidth) + 'px';
    const first = Math.max(0, Math.floor(viewport.scrollTop / ROW_HEIGHT));
    const count = Math.max(0, Math.min(order.length - first,
                                       Math.ceil(viewport.clientHeight / ROW_HEIGHT) + 2));
    while (pool.length < count) pool.push(rowsBox.appendChild(makeRow()));
    shown.clear();
    for (let i = 0; i < pool.length; i++) {
      const row = pool[i];
      if (i >= count) { row.hidden = true; continue; }
      const item = order[first + i];
      row.hidden = false;
      row.style.transform = 'translateY(' + ((first + i) * ROW_HEIGHT) + 'px)';
      if (item.group !== undefined) { fillGroup(row, item); continue; }
      const v = vars.get(item.id);
      if (row.dataset.id !== String(v.id)) row.classList.remove('changed');
      fill(row, v, item.member);
      shown.set(v.id, row);
    }
    const matched = order.reduce((n, item) => n + (item.group !== undefined ? item.hidden : 1), 0);
    const empty = $('empty');
    empty.hidden = matched > 0 || vars.size === 0;
    empty.textContent = 'No variable matches \u201C' + filterText + '\u201D.';
    $('count').textContent = !filterText ? vars.size + ' variables'
      : matched === 0 ? 'no match of ' + vars.size + ' variables'
      : matched + ' of ' + vars.size + ' variables';
  }

  // ---- order: filter, pins, groups and sort ----

  function matches(v) {
    if (!filterText) return true;
    return v.name.toLowerCase().includes(filterText) ||
           v.value.toLowerCase().includes(filterText) ||
           v.desc.toLowerCase().includes(filterText);
  }

  function compare(a, b) {
    let x = a[sortKey], y = b[sortKey];
    if (sortKey === 'value' && a.type !== 'text' && b.type !== 'text') {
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
    const items = [];
    for (const v of list) if (pins.has(v.name)) items.push({ id: v.id });
    const rest = list.filter((v) => !pins.has(v.name));
    if (!grouping) {
      for (const v of rest) items.push({ id: v.id });
    } else {
      // A group where two or more names share a prefix, placed where its
      // first member sorts; a name alone under its prefix stays a row.
      const members = new Map();
      for (const v of rest) {
        const g = F.groupOf(v.name);
        if (g !== null) members.set(g, (members.get(g) || []).concat(v));
      }
      const placed = new Set();
      for (const v of rest) {
        const g = F.groupOf(v.name);
        const group = g !== null && members.get(g).length > 1 ? members.get(g) : null;
        if (!group) { items.push({ id: v.id }); continue; }
        if (placed.has(g)) continue;
        placed.add(g);
        items.push({ group: g, count: group.length, hidden: group.length });
        if (!collapsed.has(g)) for (const m of group) items.push({ id: m.id, member: true });
      }
    }
    // Members shown count once: their head counts only the collapsed ones.
    for (const item of items) {
      if (item.group !== undefined && !collapsed.has(item.group)) item.hidden = 0;
    }
    order = items;
    render();
  }

  function queueReorder() {
    widthsDue = true;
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
      fill(row, v, row.classList.contains('member'));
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
    if (e.type !== 'text') {
      const n = Number(e.value);
      if (Number.isFinite(n)) {
        trend.push(n);
        if (trend.length > TREND_POINTS) trend.shift();
      }
    }
    return trend;
  }

  function take(e) {
    if (Chart) Chart.take(e);
    switch (e.kind) {
      case 'current':
      case 'define': {
        if (fresh) { vars.clear(); fresh = false; }
        const old = vars.get(e.id);
        vars.set(e.id, {
          id: e.id, name: e.name, value: e.value, type: e.type, persist: e.persist,
          desc: e.desc, time: e.time_ns, trend: trendOf(e, old),
        });
        if (!old || old.name !== e.name || old.desc !== e.desc || e.kind === 'current') {
          queueReorder();
        } else {
          markDirty(e.id);
        }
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
          // A new start of vard made new tokens: see whether this one holds.
          checkToken();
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
      // After "stopped" the page says so until vard is back.
      if (!stateBox.classList.contains('stopped')) setState('reconnecting');
      // EventSource retries by itself, unless the server refused outright
      // (a token of an earlier start, say): ask why, then try again.
      if (source.readyState === EventSource.CLOSED) {
        checkToken().finally(() => setTimeout(connect, 1000));
      }
    });
  }

  // ---- the token ----

  // What the server says of this page's token; shows what to do when it
  // is not one of this start of vard.  Returns the info, or null.
  async function checkToken() {
    let reply;
    try {
      reply = await fetch('/api/v1/info', { headers: readHeaders });
    } catch (err) {
      return null;
    }
    if (reply.status === 401) {
      setState('stopped', token ? 'token changed' : 'needs a token');
      notice((token ? 'This page\u2019s token is not one of this start of vard (vard makes new ' +
                      'tokens at each start): '
                    : 'This vard needs a token to be read: ') +
             TOKEN_HELP + 'the file vard named at start (VARFILE.http-read-token).');
      return null;
    }
    const info = await reply.json();
    writes = !!info.writes;
    tokenWrites = writes && info.token === 'write';
    tokenFile = 'the file vard named at start (VARFILE.http-token)';
    document.body.classList.toggle('editable', tokenWrites);
    $('hint').textContent = (tokenWrites ? 'double-click a value to edit it, '
      : writes ? 'read-only here: no write token; ' : '') + 'click a row to chart it';
    if (writes && token && info.token === 'wrong') {
      notice('The token of this page is not one of this start of vard (vard makes a new one ' +
             'at each start), so edits would be refused: ' + TOKEN_HELP + tokenFile + '.');
    }
    for (const row of shown.values()) fill(row, vars.get(Number(row.dataset.id)),
                                           row.classList.contains('member'));
    return info;
  }

  // ---- editing in place ----

  function startEdit(row) {
    if (row.dataset.group !== undefined) return;
    if (!writes) {
      notice('This vard is read-only (started without --http-write).');
      return;
    }
    if (!tokenWrites) {
      notice('Editing needs the write token: ' + TOKEN_HELP + tokenFile + '.');
      return;
    }
    const v = vars.get(Number(row.dataset.id));
    const cell = row.children[VALUE];
    if (!v || cell.querySelector('input')) return;
    const input = document.createElement('input');
    input.value = v.value;  // the full text, not the shortened one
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
      cell.textContent = F.valueText(v.type, v.value);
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
        if (reply.status === 401) checkToken();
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
  $('group').checked = grouping;
  $('group').addEventListener('change', (ev) => {
    grouping = ev.target.checked;
    localStorage.setItem('varstore-group', grouping ? '1' : '0');
    widthsDue = true;
    reorder();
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

  checkToken().then((info) => {
    if (!info) return;
    if (info.read_token && token) streamQuery = '&token=' + encodeURIComponent(token);
    if (info.events) connect(); else { fresh = false; poll(); }
  }).catch(() => { setState('reconnecting'); setTimeout(() => location.reload(), 2000); });
})();
