// The alarms on the live page: each alarmed row coloured by its severity
// (an unacknowledged one blinks and carries a mark), and a banner of the
// alarms that need the operator (active, or back to normal but not yet
// acknowledged), with acknowledge and shelve buttons that ask for a
// comment.  Fed from the change stream's "alarm" events (/api/v1/events
// with alarms=1); the buttons call /api/v1/alarms/NAME/ACT with the write
// token and the name the operator gave (kept in this browser).  Every text
// goes in as textContent, never as markup.
'use strict';
window.varstoreAlarms = (() => {
  const byName = new Map();  // name -> the alarm's last record
  const SEVERITIES = ['critical', 'high', 'medium', 'low'];
  const SHELVES = [[900, '15 min'], [3600, '1 h'], [8 * 3600, '8 h'], [24 * 3600, '24 h']];
  let hooks = { changed: () => {}, notice: () => {}, headers: () => ({}), writable: () => false };
  let banner = null;
  let asking = null;  // the name whose comment is asked for, and for what
  let stale = false;  // news held back while a form is filled in

  const needsOperator = (a) => !a.out_of_service && !a.shelved && a.state !== 'normal';

  function init(options) {
    hooks = Object.assign(hooks, options);
    banner = document.getElementById('alarms');
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function stateText(a) {
    return { active_unacked: 'active, unacknowledged', active_acked: 'active, acknowledged',
             returned_unacked: 'back to normal, unacknowledged', normal: 'normal' }[a.state] || a.state;
  }

  async function act(name, verb, body) {
    const headers = Object.assign({ 'Content-Type': 'application/json' }, hooks.headers());
    try {
      const reply = await fetch('/api/v1/alarms/' + encodeURIComponent(name) + '/' + verb,
                                { method: 'POST', headers, body: JSON.stringify(body) });
      const got = await reply.json().catch(() => ({}));
      if (!reply.ok) {
        hooks.notice('The ' + verb + ' of ' + name + '\u2019s alarm was refused: ' +
                     (got.message || reply.statusText));
        return false;
      }
      hooks.notice(name + ': ' + (verb === 'ack' ? 'acknowledged' : 'shelved'), true);
      return true;
    } catch (err) {
      hooks.notice('The ' + verb + ' of ' + name + '\u2019s alarm failed: ' + err.message);
      return false;
    }
  }

  // The form that asks for a comment (and who acts, and for a shelve how
  // long) before an acknowledge or a shelve is sent.
  function askForm(a) {
    const form = el('form', 'alarm-ask');
    const who = el('input', 'alarm-user');
    who.placeholder = 'your name';
    who.maxLength = 27;
    who.value = localStorage.getItem('varstore-alarm-user') || '';
    const why = el('input', 'alarm-comment');
    why.placeholder = asking.verb === 'shelve' ? 'why it is shelved (needed)' : 'comment';
    why.maxLength = 255;
    why.required = asking.verb === 'shelve';
    form.append(who, why);
    let span = null;
    if (asking.verb === 'shelve') {
      span = el('select', 'alarm-span');
      for (const [seconds, label] of SHELVES) {
        const o = el('option', '', 'for ' + label);
        o.value = seconds;
        span.append(o);
      }
      form.append(span);
    }
    const send = el('button', 'alarm-send', asking.verb === 'ack' ? 'acknowledge' : 'shelve');
    send.type = 'submit';
    const cancel = el('button', 'alarm-cancel', 'cancel');
    cancel.type = 'button';
    cancel.addEventListener('click', () => { asking = null; render(true); });
    form.append(send, cancel);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const user = who.value.trim();
      localStorage.setItem('varstore-alarm-user', user);
      const body = { comment: why.value.trim() };
      if (user) body.user = user;
      if (span) body.seconds = Number(span.value);
      const verb = asking.verb;
      if (await act(a.name, verb, body)) { asking = null; render(true); }
    });
    // Once the operator leaves the form, what the stream held back shows.
    form.addEventListener('focusout', () => setTimeout(() => { if (stale) render(); }, 0));
    setTimeout(() => (who.value ? why : who).focus(), 0);
    return form;
  }

  function entry(a) {
    const item = el('div', 'alarm sev-' + a.severity + (a.state.endsWith('unacked') ? ' unacked' : ''));
    item.dataset.name = a.name;
    item.append(el('span', 'alarm-sev', a.severity), el('span', 'alarm-name', a.name),
                el('span', 'alarm-what', a.condition + ' ' + a.value +
                   (a.condition === 'stale' ? '' : ' (limit ' + a.limit + ')')),
                el('span', 'alarm-state', stateText(a)));
    if (a.user) item.append(el('span', 'alarm-by', a.user + (a.comment ? ': ' + a.comment : '')));
    if (hooks.writable()) {
      const buttons = el('span', 'alarm-buttons');
      if (a.state.endsWith('unacked')) {
        const ack = el('button', 'alarm-ack', 'acknowledge');
        ack.type = 'button';
        ack.addEventListener('click', () => { asking = { name: a.name, verb: 'ack' }; render(true); });
        buttons.append(ack);
      }
      const shelve = el('button', 'alarm-shelve', 'shelve');
      shelve.type = 'button';
      shelve.addEventListener('click', () => { asking = { name: a.name, verb: 'shelve' }; render(true); });
      buttons.append(shelve);
      item.append(buttons);
    }
    // The form open stays the same element over renders: what was typed stays.
    if (asking && asking.name === a.name) {
      if (!asking.form) asking.form = askForm(a);
      item.append(asking.form);
    }
    return item;
  }

  // The banner: those that need the operator, the worst first, the
  // unacknowledged before the acknowledged.
  function render(force) {
    if (!banner) return;
    const open = [...byName.values()].filter(needsOperator);
    open.sort((x, y) => SEVERITIES.indexOf(x.severity) - SEVERITIES.indexOf(y.severity) ||
                        Number(y.state.endsWith('unacked')) - Number(x.state.endsWith('unacked')) ||
                        (x.name < y.name ? -1 : 1));
    if (asking && !open.some((a) => a.name === asking.name)) asking = null;
    // Never pull a form away from an operator typing in it: the stream's
    // news waits for the form's end (force: the operator's own click).
    const typing = asking && document.activeElement && document.activeElement.closest &&
                   document.activeElement.closest('#alarms form');
    if (typing && !force) { stale = true; return; }
    stale = false;
    banner.replaceChildren(...open.map(entry));
    banner.hidden = open.length === 0;
  }

  // A record of the stream; a marker of a fresh snapshot forgets the
  // states held (the current ones follow it).
  function take(e) {
    if (e.kind === 'synced') {
      const ids = [...byName.values()].map((a) => a.id);
      byName.clear();
      for (const id of ids) hooks.changed(id);
      render();
      return;
    }
    if (e.kind !== 'alarm') return;
    if (e.cause === 'removed') byName.delete(e.name); else byName.set(e.name, e);
    hooks.changed(e.id);
    render();
  }

  // A row's alarm classes: its severity while the alarm is not normal, and
  // "unacked" while it waits for an acknowledge.
  function mark(row, name) {
    const a = byName.get(name);
    const on = a && a.state !== 'normal' && !a.out_of_service;
    for (const s of SEVERITIES) row.classList.toggle('alarm-' + s, !!on && a.severity === s);
    row.classList.toggle('alarm-unacked', !!on && !a.shelved && a.state.endsWith('unacked'));
    row.classList.toggle('alarm-quiet', !!a && (a.shelved || a.out_of_service));
    row.dataset.alarm = a ? a.state + (a.shelved ? ' shelved' : '') +
                            (a.out_of_service ? ' out_of_service' : '') : '';
  }

  return { init, take, mark, render, state: (name) => byName.get(name) };
})();
