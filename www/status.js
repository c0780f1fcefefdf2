// The status page kept up to date where it stands: every two seconds the
// script reads /api/v1/status and redraws the page's tables in place, so
// that nothing reloads and a writer's progress bar grows. Every word it
// writes comes from the page (the data attributes of #live, which the
// server renders in the page's language). Without scripts, or until the
// first answer came, the page stays as the server made it, refresh links
// and meta refresh included.
'use strict';

(() => {
  const kEveryMs = 2000;
  const kTimeoutMs = 10000;

  const note = document.getElementById('live');
  if (!note || !window.fetch || !window.AbortController) return;
  const t = note.dataset;
  const noteText = note.querySelector('.live-state');
  const toggle = note.querySelector('.live-toggle');

  const nbsp = '\u00a0';
  const dot = ' \u00b7 ';
  const two = (n) => String(n).padStart(2, '0');
  // The server's date format: its ISO time's first 19 characters.
  const when = (iso) => (iso ? iso.slice(0, 19).replace('T', ' ') : nbsp);
  const mb = (bytes) => (bytes / 1048576).toFixed(1);
  const mbText = (bytes) => (bytes == null ? '?' : `${mb(bytes)} ${t.mb}`);
  const wholeMb = (bytes) => (bytes == null ? '?' : String(Math.floor(bytes / 1048576)));
  const duration = (s) => `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  // A reservation's time left as the page has always shown it: the time
  // of day that many seconds after midnight.
  const clock = (s) => `${two(Math.floor(s / 3600) % 24)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  const capital = (word) => word.charAt(0).toUpperCase() + word.slice(1);
  const userOf = (user) => user || t.anonymous;

  // An element with attributes and children; strings become text nodes,
  // so that a name a client chose is never read as markup.
  function h(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) if (value != null) e.setAttribute(name, value);
    for (const child of children.flat()) if (child != null && child !== '') e.append(child);
    return e;
  }
  const cell = (content, attributes) => (content instanceof Element && content.tagName === 'TD' ? content : h('td', attributes, content));
  const row = (...cells) => h('tr', null, cells.map((c) => cell(c)));
  const wide = (columns, content) => h('td', { colspan: columns }, content);

  // Makes target's children equal to those of fresh, touching only what
  // differs: a bar keeps its element, so its width change is animated.
  function patch(target, fresh) {
    const wanted = Array.from(fresh.childNodes);
    wanted.forEach((node, i) => {
      const have = target.childNodes[i];
      if (!have) {
        target.appendChild(node);
      } else if (have.nodeType !== node.nodeType || have.nodeName !== node.nodeName) {
        target.replaceChild(node, have);
      } else if (node.nodeType === Node.TEXT_NODE) {
        if (have.nodeValue !== node.nodeValue) have.nodeValue = node.nodeValue;
      } else {
        for (const a of Array.from(have.attributes)) if (!node.hasAttribute(a.name)) have.removeAttribute(a.name);
        for (const a of Array.from(node.attributes))
          if (have.getAttribute(a.name) !== a.value) have.setAttribute(a.name, a.value);
        patch(have, node);
      }
    });
    while (target.childNodes.length > wanted.length) target.removeChild(target.lastChild);
  }

  // The table's rows become the header row it has and rows; each cell is
  // labelled with its column's heading, for the stacked narrow layout.
  function fillTable(table, rows) {
    const body = table.tBodies[0] || table.appendChild(document.createElement('tbody'));
    const head = body.rows[0] && body.rows[0].querySelector('th') ? body.rows[0] : null;
    const labels = [];
    if (head)
      for (const th of head.cells) for (let i = 0; i < th.colSpan; ++i) labels.push(th.colSpan === 1 ? th.textContent.trim() : '');
    const fresh = document.createElement('tbody');
    if (head) fresh.appendChild(head.cloneNode(true));
    for (const r of rows) {
      let column = 0;
      for (const td of r.cells) {
        const label = td.colSpan === 1 ? labels[column] : '';
        if (label) td.setAttribute('data-label', label);
        // Stacked, a cell without anything to say is left out.
        if (!td.children.length && !td.textContent.trim()) td.classList.add('blank');
        column += td.colSpan;
      }
      fresh.appendChild(r);
    }
    patch(body, fresh);
  }

  function bar(percent) {
    const p = Math.max(0, Math.min(100, percent));
    return h('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': p },
      h('span', { style: `width: ${p}%` }));
  }

  function jobNote(d, withUser) {
    if (d.jobId == null) return '';
    return `${dot}${t.job} ${d.jobId}` + (withUser && d.user ? ` ${t.by} ${d.user}` : '');
  }

  function progressNote(d) {
    let text = '';
    if (d.writtenBytes != null && d.totalBytes > 0) text += `${dot}${mb(d.writtenBytes)} / ${mbText(d.totalBytes)}`;
    if (d.speedFactor > 0) text += `${dot}${d.speedFactor.toFixed(1)}x`;
    if (d.etaSeconds > 0) text += `${dot}${duration(d.etaSeconds)} ${t.left}`;
    return text;
  }

  function writerRow(d) {
    let state = t['state' + capital(d.state)] || d.state;
    let progress;
    if (d.state === 'free') {
      progress = nbsp;
    } else if (d.state === 'reserved' || d.state === 'waitingForMedium') {
      if (d.client) state += ` ${t.by} ${d.client}`;
      const left = d.reservationLeftSeconds == null ? nbsp : clock(Math.max(0, d.reservationLeftSeconds));
      progress = left + jobNote(d, false);
    } else {
      progress = [d.percent == null ? '' : `${nbsp}${d.percent}%`, progressNote(d) + jobNote(d, true),
        d.percent == null ? null : bar(d.percent)];
    }
    return h('tr', { 'data-drive': d.number }, cell(String(d.number)), cell(d.name), cell(d.capabilities.join(', ')),
      cell(state), h('td', { class: 'progress' }, progress));
  }

  function renderWriters(section, doc) {
    section.querySelector('h2').textContent = doc.drivesTitle === 'Drives' ? t.drives : t.writers;
    const table = section.querySelector('table');
    fillTable(table, doc.drives.map(writerRow));

    const uploads = doc.heldUploads ? doc.heldUploads.uploads : [];
    let held = section.querySelector('p.held');
    if (!uploads.length) {
      if (held) held.remove();
      return;
    }
    const fresh = h('p', { class: 'held' }, `${t.held}:`);
    for (const u of uploads)
      fresh.append(h('br'), `${userOf(u.user)}${dot}${t.forDrive} ${u.drive}${dot}${t.since} ${when(u.since)}`);
    if (held) patch(held, fresh);
    else section.appendChild(fresh);
  }

  function waitText(q) {
    const drive = q.drive ? ` (${t.drive} ${q.drive})` : '';
    switch (q.waitsFor) {
      case 'medium': return `${t.waitsMedium}: ${q.medium || ''}${drive}`;
      case 'reservation': return t.waitsReservation + drive;
      case 'spool': return t.waitsSpool;
      default: return t.waitsWriter + (q.medium ? ` (${q.medium})` : '') + drive;
    }
  }

  function renderQueue(section, queue) {
    const rows = queue.length
      ? queue.map((q) => row(String(q.rank), q.jobId == null ? nbsp : String(q.jobId), userOf(q.user), when(q.since), waitText(q)))
      : [row(wide(5, t.nobodyWaits))];
    fillTable(section.querySelector('table'), rows);
  }

  function renderMedia(section, drives) {
    const rows = drives.map((d) => {
      const m = d.medium;
      if (!m) return row(String(d.number), wide(6, t.notLookedAt));
      const seen = when(m.seenAt) + (m.jobId ? ` (${t.job} ${m.jobId})` : '');
      if (!m.present) return row(String(d.number), wide(5, t.noMedium), seen);
      const kind = (m.kind || '?') + (m.hasUserId ? ` (${t.userId})` : '');
      const status = m.status ? t['medium' + capital(m.status)] || m.status : '?';
      return row(String(d.number), kind, status, mbText(m.capacityBytes), mbText(m.usedBytes), mbText(m.freeBytes), seen);
    });
    fillTable(section.querySelector('table'), rows);
  }

  function renderCounters(doc) {
    const known = (n) => (n == null ? '?' : String(n));
    const c = doc.connections;
    fillTable(document.querySelector('#connections table'), [
      row(t.connections, known(c.open), known(c.max)),
      row(t.projectsOpen, known(c.projects), known(c.maxProjects)),
    ]);
    const s = doc.store;
    const projects = `${known(s.projects)} ${s.projects === 1 ? t.project : t.projects}`;
    fillTable(document.querySelector('#store table'), [
      row(projects, `${wholeMb(s.maxBytesPerProject)} ${t.mb} ${t.perProject}`),
      row(`${wholeMb(s.usedBytes)} ${t.mb}`, `${wholeMb(s.limitBytes)} ${t.mb}`),
    ]);
    const st = doc.statistics;
    const gb = (bytes) => String(Math.floor(bytes / 1073741824));
    fillTable(document.querySelector('#statistics table'), [
      row(t.sessions, String(st.sessionsSinceStart), String(st.sessionsInAll)),
      row(t.gbWritten, gb(st.writtenBytesSinceStart), gb(st.writtenBytesInAll)),
    ]);
  }

  function renderHistory(history) {
    fillTable(document.querySelector('#sessions table'), history.map((e) => row(String(e.number), e.date, e.time,
      userOf(e.user), h('td', { align: 'right', class: 'size' }, mbText(e.sizeBytes)), e.result,
      e.jobId == null ? nbsp : String(e.jobId))));
  }

  let stamp = '';
  function render(doc) {
    renderWriters(document.getElementById('writers'), doc);
    renderQueue(document.getElementById('queue'), doc.queue);
    renderMedia(document.getElementById('media'), doc.drives);
    renderCounters(doc);
    renderHistory(doc.history);
    stamp = when(doc.server.time);
    const shown = document.querySelector('p.meta .stamp');
    if (shown) shown.textContent = stamp;
  }

  let live = false;
  let paused = false;
  let busy = false;
  let failingSince = '';
  let timer = 0;
  // A meta refresh (the page was asked for with ?interval=) would load the
  // page anew; once the script keeps it up to date, it is stopped. Only
  // after the page has loaded, so that nothing of it is cut off, and not
  // while an answer is on its way, which window.stop() would end too.
  let refreshPending = document.querySelector('meta[http-equiv="refresh" i]') !== null;
  function stopRefresh() {
    if (!live || !refreshPending || busy || document.readyState !== 'complete') return;
    refreshPending = false;
    window.stop();
  }

  function showNote() {
    toggle.textContent = paused ? t.resume : t.pause;
    noteText.textContent = paused ? t.paused : failingSince ? `${t.unreachable} ${failingSince}` : t.live;
    note.classList.toggle('failing', !paused && failingSince !== '');
    note.classList.toggle('paused', paused);
  }

  async function poll() {
    clearTimeout(timer);
    if (busy || paused || document.hidden) return;
    busy = true;
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), kTimeoutMs);
    try {
      const answer = await fetch('/api/v1/status', { cache: 'no-store', signal: abort.signal });
      if (!answer.ok) throw new Error(`status ${answer.status}`);
      render(await answer.json());
      failingSince = '';
      if (!live) {
        live = true;
        document.documentElement.classList.add('live');
        note.hidden = false;
      }
    } catch (e) {
      if (live && !failingSince) failingSince = stamp;
      console.warn('status update failed:', e);
    } finally {
      clearTimeout(giveUp);
      busy = false;
    }
    if (live) showNote();
    stopRefresh();
    if (!paused) timer = setTimeout(poll, kEveryMs);
  }

  toggle.addEventListener('click', () => {
    paused = !paused;
    showNote();
    if (!paused) poll();
  });
  document.addEventListener('visibilitychange', () => poll());
  window.addEventListener('load', stopRefresh);
  poll();
})();
