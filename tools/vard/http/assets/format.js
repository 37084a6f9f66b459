// How the live page writes values, times and trends for an operator to
// read.  Pure functions on window.varstoreFormat, so that the page and its
// browser test use the same ones.
'use strict';
window.varstoreFormat = (() => {
  const SIGNIFICANT = 7;

  function stripZeros(text) {
    return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
  }

  // A real as the table shows it: at most seven significant digits, no
  // trailing zeros; ".0" is kept where the number is whole and exact, so that
  // a real still reads as one.  The full text stays in the cell's title and
  // the editor.  Text that is no finite number is shown as it is.
  function shortReal(text) {
    const n = Number(text);
    if (text.trim() === '' || !Number.isFinite(n)) return text;
    const size = Math.abs(n);
    if (n !== 0 && (size >= 1e15 || size < 1e-6)) {
      const [mantissa, exponent] = n.toExponential(SIGNIFICANT - 1).split('e');
      return stripZeros(mantissa) + 'e' + exponent;
    }
    const whole = n === 0 ? 1 : Math.floor(Math.log10(size)) + 1;
    const decimals = Math.min(20, Math.max(0, SIGNIFICANT - whole));
    const short = stripZeros(n.toFixed(decimals));
    return short.includes('.') || Number(short) !== n ? short : short + '.0';
  }

  // A value for its cell: reals shortened, every other value as it is.
  function valueText(type, text) {
    return type === 'real' ? shortReal(text) : text;
  }

  const pad = (n, width) => String(n).padStart(width || 2, '0');

  // The time of a change: the clock time to the millisecond on the day of
  // `nowMs` (local time), with its date before it on any other day.
  function timeText(ns, nowMs) {
    if (!ns) return '';
    const d = new Date(ns / 1e6);
    const now = new Date(nowMs === undefined ? Date.now() : nowMs);
    const clock = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) +
                  '.' + pad(d.getMilliseconds(), 3);
    const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
                    d.getDate() === now.getDate();
    if (sameDay) return clock;
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + clock;
  }

  // The lowest and highest of the trend's points as text ([] under two).
  function rangeText(points) {
    if (points.length < 2) return [];
    const lo = Math.min(...points);
    const hi = Math.max(...points);
    return [shortReal(String(hi)).replace(/\.0$/, ''), shortReal(String(lo)).replace(/\.0$/, '')];
  }

  function drawTrend(canvas, points, capacity) {
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    if (points.length < 2) return;
    let lo = Math.min(...points), hi = Math.max(...points);
    if (hi === lo) { hi += 1; lo -= 1; }
    g.strokeStyle = '#3573c9';
    g.lineWidth = 1.5;
    g.beginPath();
    points.forEach((p, i) => {
      const x = (i / (capacity - 1)) * (canvas.width - 2) + 1;
      const y = canvas.height - 2 - ((p - lo) / (hi - lo)) * (canvas.height - 4);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }

  // The group of a name: what comes before its first "_" ("motor" for
  // "motor_speed"), or null for a name without one.
  function groupOf(name) {
    const cut = name.indexOf('_');
    return cut > 0 ? name.slice(0, cut) : null;
  }

  return { shortReal, valueText, timeText, rangeText, drawTrend, groupOf };
})();
