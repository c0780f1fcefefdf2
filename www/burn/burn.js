// The web client: log in (or go on anonymously), choose files, folders or
// audio tracks, upload them into a session through the web API, burn it
// and follow the job to its end. Every word it writes comes from the data
// attributes of #burn, which the server renders in the page's language.
// The token lives in the tab's sessionStorage, so that a reload keeps the
// visit and picks up a job that is still running.
'use strict';

(() => {
  const root = document.getElementById('burn');
  if (!root || !window.fetch || !window.XMLHttpRequest) return;
  const t = root.dataset;
  const $ = (id) => document.getElementById(id);
  const kTokenKey = 'ardentis.burn.token';
  const kPollMs = 1000;
  const kAudioSeconds = 80 * 60;
  const kMB = 1048576;
  // What a blank disc of each kind holds; a disc seen in a drive says better.
  const kCapacity = {
    'CD-R': 736970752, 'CD-RW': 736970752, 'DVD-R': 4700372992, 'DVD+R': 4700372992, 'DVD-RW': 4700372992,
    'DVD+RW': 4700372992, 'DVD-RAM': 4700372992, 'DVD-R DL': 8547991552, 'DVD+R DL': 8547991552,
    'BD-R': 25025314816, 'BD-RE': 25025314816,
  };
  const kAudioTypes = { wav: 'wav', mp3: 'mp3', ogg: 'ogg', oga: 'ogg' };

  const fmt = (text, ...values) => String(text).replace(/\{(\d)\}/g, (m, i) => (values[i] == null ? '' : values[i]));
  const mb = (bytes) => `${(bytes / kMB).toFixed(1)} MB`;
  const two = (n) => String(n).padStart(2, '0');
  const clock = (s) => (s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}` : `${Math.floor(s / 60)}`) +
    `:${two(Math.floor(s) % 60)}`;
  // Playing time as CDs count it: minutes past 60 too (80:00).
  const playing = (s) => `${Math.floor(Math.round(s) / 60)}:${two(Math.round(s) % 60)}`;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

  // An element with attributes and children; strings become text nodes,
  // so that a file's name is never read as markup.
  function h(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) if (value != null) e.setAttribute(name, value);
    for (const child of children.flat()) if (child != null && child !== '') e.append(child);
    return e;
  }
  function show(element, on) {
    element.hidden = !on;
  }
  function setBar(bar, percent) {
    const p = Math.max(0, Math.min(100, Math.round(percent)));
    bar.setAttribute('aria-valuenow', String(p));
    bar.firstElementChild.style.width = `${p}%`;
  }
  function fail(element, text) {
    element.textContent = text || '';
    show(element, !!text);
  }

  // ---- The API --------------------------------------------------------

  let token = sessionStorage.getItem(kTokenKey);
  let visit = null;

  class ApiError extends Error {
    constructor(status, code, message) {
      super(message);
      this.status = status;
      this.code = code;
    }
  }
  function apiError(status, body) {
    const e = body && body.error ? body.error : {};
    return new ApiError(status, e.code || 'network', e.message || t.network);
  }
  // The text for a refusal: the server's own (the protocol's words), or
  // ours where the page has better ones.
  function errorText(e) {
    if (e.code === 'loginFailed') return t.loginFailed;
    if (e.code === 'anonymousNotAllowed') return t.noAnonymous;
    if (e.code === 'unknownToken' || e.code === 'loginRequired') return t.visitEnded;
    if (e.code === 'network') return t.network;
    return e.message;
  }

  async function api(method, path, body) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    let answer;
    try {
      answer = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body),
                                   cache: 'no-store' });
    } catch (err) {
      throw new ApiError(0, 'network', t.network);
    }
    let json = null;
    try {
      json = await answer.json();
    } catch (err) {
      json = null;
    }
    if (!answer.ok) {
      const e = apiError(answer.status, json);
      if (e.code === 'unknownToken') ended();
      throw e;
    }
    return json;
  }

  // One body sent with XMLHttpRequest, which reports the bytes sent.
  let sending = null;
  function send(method, path, body, onProgress) {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      sending = x;
      x.open(method, path);
      if (token) x.setRequestHeader('Authorization', `Bearer ${token}`);
      x.upload.onprogress = (e) => onProgress(e.loaded);
      x.onload = () => {
        sending = null;
        let json = null;
        try {
          json = JSON.parse(x.responseText);
        } catch (err) {
          json = null;
        }
        if (x.status >= 200 && x.status < 300) resolve(json);
        else reject(apiError(x.status, json));
      };
      x.onerror = () => {
        sending = null;
        reject(new ApiError(0, 'network', t.network));
      };
      x.onabort = () => {
        sending = null;
        reject(new ApiError(0, 'aborted', t.uploadStopped));
      };
      x.send(body);
    });
  }
  const encodePath = (path) => path.split('/').map(encodeURIComponent).join('/');

  // ---- Logging in -----------------------------------------------------

  const loginForm = $('login-form');
  const loginError = $('login-error');

  function ended() {
    token = null;
    visit = null;
    sessionStorage.removeItem(kTokenKey);
  }
  function showLogin(text) {
    show($('compose'), false);
    show($('kept'), false);
    show($('login'), true);
    fail(loginError, text);
  }
  async function enter(answer) {
    token = answer.token;
    sessionStorage.setItem(kTokenKey, token);
    loginForm.password.value = '';
    await begin();
  }
  async function begin() {
    visit = await api('GET', '/api/v1/visit');
    $('who').textContent = visit.anonymous ? t.anonymous : fmt(t.loggedIn, visit.user);
    showFor();
    // The drives first: the choice of media and the size depend on them.
    await loadDrives();
    fail(loginError, '');
    show($('login'), false);
    show($('compose'), true);
    await loadKept();
    // A job this visit started and that still runs (the page was reloaded).
    const last = visit.jobs && visit.jobs.length ? visit.jobs[visit.jobs.length - 1] : null;
    if (last != null) {
      const job = await api('GET', `/api/v1/jobs/${last}`).catch(() => null);
      if (job && (job.state === 'queued' || job.state === 'running')) {
        startProgress();
        follow(last);
      }
    }
  }
  loginForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    $('login-button').disabled = true;
    try {
      await enter(await api('POST', '/api/v1/login', { user: loginForm.user.value, password: loginForm.password.value }));
    } catch (e) {
      ended();
      showLogin(errorText(e));
    } finally {
      $('login-button').disabled = false;
    }
  });
  $('anonymous-button').addEventListener('click', async () => {
    try {
      await enter(await api('POST', '/api/v1/login', { anonymous: true }));
    } catch (e) {
      ended();
      showLogin(errorText(e));
    }
  });
  $('logout').addEventListener('click', async () => {
    await api('POST', '/api/v1/logout').catch(() => null);
    ended();
    showLogin('');
  });

  // ---- What goes on the disc -------------------------------------------

  // Data items: a file, or a folder whose contents go to the top of the
  // disc (as ardburn puts them). Each holds files {path, file} and the
  // folders it makes (empty ones included). Audio items: one track each.
  let kind = 'data';
  let dataItems = [];
  let audioItems = [];
  const pickError = $('pick-error');

  // What is for data discs, audio CDs or accounts only, shown as they apply.
  function showFor() {
    for (const e of root.querySelectorAll('.for-data, .for-audio, .for-account')) {
      const c = e.classList;
      show(e, (!c.contains('for-data') || kind === 'data') && (!c.contains('for-audio') || kind === 'audio') &&
              (!c.contains('for-account') || (visit != null && !visit.anonymous)));
    }
  }
  function chooseKind(value) {
    kind = value;
    showFor();
    fail(pickError, '');
    fillMedia();
    redraw();
  }
  for (const radio of root.querySelectorAll('input[name=kind]'))
    radio.addEventListener('change', () => chooseKind(radio.value));

  function addFiles(files) {
    for (const file of files) dataItems.push({ label: file.name, files: [{ path: file.name, file }], folders: [] });
  }
  // Files of a folder dialog: their paths start with the folder's name.
  function addFolderFiles(files) {
    const byTop = new Map();
    for (const file of files) {
      const parts = (file.webkitRelativePath || file.name).split('/');
      const top = parts.length > 1 ? parts.shift() : '';
      if (!byTop.has(top)) byTop.set(top, { label: `${top}/`, files: [], folders: [] });
      byTop.get(top).files.push({ path: parts.join('/'), file });
    }
    for (const item of byTop.values()) {
      const folders = new Set();
      for (const f of item.files)
        for (let at = f.path.indexOf('/'); at > 0; at = f.path.indexOf('/', at + 1)) folders.add(f.path.slice(0, at));
      item.folders = [...folders].sort();
      dataItems.push(item);
    }
  }
  function audioType(name) {
    const dot = name.lastIndexOf('.');
    return dot < 0 ? null : kAudioTypes[name.slice(dot + 1).toLowerCase()] || null;
  }
  function addTracks(files) {
    const refused = [];
    for (const file of files) {
      const type = audioType(file.name);
      if (!type) {
        refused.push(file.name);
        continue;
      }
      const track = { file, type, seconds: null };
      audioItems.push(track);
      measure(track);
    }
    fail(pickError, refused.length ? fmt(t.notAudio, refused.join(', ')) : '');
  }
  // The playing time, as far as the browser can tell it.
  function measure(track) {
    const url = URL.createObjectURL(track.file);
    const audio = new Audio();
    audio.preload = 'metadata';
    const done = () => {
      URL.revokeObjectURL(url);
      audio.removeAttribute('src');
    };
    audio.addEventListener('loadedmetadata', () => {
      if (Number.isFinite(audio.duration)) track.seconds = audio.duration;
      done();
      redraw();
    });
    audio.addEventListener('error', done);
    audio.src = url;
  }

  // A dropped folder read through the entries API, its empty folders too.
  function readEntries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  }
  async function walk(entry, prefix, item) {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      item.files.push({ path: prefix + entry.name, file });
      return;
    }
    const reader = entry.createReader();
    for (let batch = await readEntries(reader); batch.length; batch = await readEntries(reader))
      for (const child of batch) {
        if (child.isDirectory) item.folders.push(prefix + child.name);
        await walk(child, `${prefix}${child.isDirectory ? `${child.name}/` : ''}`, item);
      }
  }
  async function dropped(transfer) {
    const entries = [...(transfer.items || [])].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
    if (!entries.length || entries.some((e) => !e)) {
      (kind === 'audio' ? addTracks : addFiles)([...transfer.files]);
      return;
    }
    const plain = [];
    for (const entry of entries) {
      if (entry.isFile) {
        plain.push(await new Promise((resolve, reject) => entry.file(resolve, reject)));
      } else if (kind === 'data') {
        const item = { label: `${entry.name}/`, files: [], folders: [] };
        await walk(entry, '', item);
        item.folders.sort();
        dataItems.push(item);
      }
    }
    (kind === 'audio' ? addTracks : addFiles)(plain);
  }

  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', async (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    await dropped(e.dataTransfer);
    redraw();
  });
  function picked(input, add) {
    input.addEventListener('change', () => {
      add([...input.files]);
      input.value = '';
      redraw();
    });
  }
  picked($('pick-files'), addFiles);
  picked($('pick-folder'), addFolderFiles);
  picked($('pick-tracks'), addTracks);

  const itemBytes = (item) => item.files.reduce((sum, f) => sum + f.file.size, 0);
  function tool(label, action, disabled) {
    const b = h('button', { type: 'button', class: 'small' }, label);
    b.disabled = !!disabled;
    b.addEventListener('click', () => {
      action();
      redraw();
    });
    return b;
  }
  function redraw() {
    const list = $('items');
    list.replaceChildren();
    if (kind === 'data') {
      dataItems.forEach((item, i) => list.append(h('li', null,
        h('span', { class: 'name' }, item.label),
        h('span', { class: 'size' }, item.label.endsWith('/') ? `${fmt(t.folderCount, item.files.length)}, ` : '',
          mb(itemBytes(item))),
        h('span', { class: 'tools' }, tool(t.remove, () => dataItems.splice(i, 1))))));
    } else {
      audioItems.forEach((track, i) => {
        const move = (to) => audioItems.splice(to, 0, audioItems.splice(i, 1)[0]);
        list.append(h('li', { 'data-track': String(i + 1) },
          h('span', { class: 'number' }, `${i + 1}.`),
          h('span', { class: 'name' }, track.file.name),
          h('span', { class: 'size' }, track.seconds == null ? mb(track.file.size) : playing(track.seconds)),
          h('span', { class: 'tools' },
            tool(t.up, () => move(i - 1), i === 0), tool(t.down, () => move(i + 1), i === audioItems.length - 1),
            tool(t.remove, () => audioItems.splice(i, 1)))));
      });
    }
    const empty = kind === 'data' ? !dataItems.length : !audioItems.length;
    if (empty) list.append(h('li', { class: 'empty' }, t.nothing));
    drawSize();
    $('start').disabled = empty || busy;
  }

  // ---- The medium, the drives and the size -------------------------------

  let drives = [];
  async function loadDrives() {
    drives = await api('GET', '/api/v1/drives').catch(() => []);
    const driveSelect = $('drive');
    const chosen = driveSelect.value;
    driveSelect.replaceChildren(h('option', { value: '' }, t.anyDrive));
    for (const d of drives.filter((w) => w.writer))
      driveSelect.append(h('option', { value: String(d.number) }, `${fmt(t.drive, d.number)}: ${d.name}`));
    driveSelect.value = chosen;
    fillMedia();
  }
  function writers() {
    const number = Number($('drive').value);
    return drives.filter((d) => d.writer && (!number || d.number === number));
  }
  function fillMedia() {
    const select = $('medium');
    const chosen = select.value;
    const kinds = new Set();
    for (const d of writers()) for (const k of d.writes || []) kinds.add(k);
    if (!kinds.size) kinds.add('CD-R');
    select.replaceChildren(h('option', { value: '' }, t.writersChoice));
    for (const k of kinds) if (kind === 'data' || k.startsWith('CD-R')) select.append(h('option', { value: k }, k));
    select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
    drawSize();
  }
  $('drive').addEventListener('change', fillMedia);
  $('medium').addEventListener('change', drawSize);

  // The room the chosen medium offers: the free space of a fitting disc
  // seen in a drive, else what a blank one holds.
  function room() {
    const medium = $('medium').value || 'CD-R';
    for (const d of writers()) {
      const m = d.medium;
      if (m && m.present && m.kind === medium && m.freeBytes != null && m.status !== 'closed')
        return { bytes: m.freeBytes, text: fmt(t.mediumInDrive, medium, d.number) };
    }
    return { bytes: kCapacity[medium] || kCapacity['CD-R'], text: medium };
  }
  function drawSize() {
    const size = $('size');
    let used;
    let limit;
    let text;
    if (kind === 'audio') {
      used = audioItems.reduce((s, a) => s + (a.seconds == null ? a.file.size / 176400 : a.seconds), 0);
      limit = kAudioSeconds;
      text = fmt(t.of, playing(used), playing(limit));
    } else {
      used = dataItems.reduce((s, item) => s + itemBytes(item), 0);
      const r = room();
      limit = r.bytes;
      text = `${fmt(t.of, mb(used), mb(limit))} (${r.text})`;
    }
    const over = used > limit;
    size.classList.toggle('over', over);
    setBar(size.querySelector('.bar'), limit ? (100 * used) / limit : 0);
    $('size-text').textContent = over ? `${text}: ${t.tooMuch}` : text;
  }

  // ---- Upload and burn ---------------------------------------------------

  let busy = false;
  let stopped = false;
  let jobId = null;
  const step = $('step');
  const detail = $('detail');
  const result = $('result');
  const progressBar = $('progress').querySelector('.bar');

  function startProgress() {
    busy = true;
    stopped = false;
    jobId = null;
    show($('progress'), true);
    show(result, false);
    result.className = '';
    show($('another'), false);
    show($('cancel'), true);
    $('cancel').disabled = false;
    $('start').disabled = true;
    setBar(progressBar, 0);
    detail.textContent = '';
    // On a phone the form fills the screen: the progress comes into view.
    $('progress').scrollIntoView({ block: 'nearest' });
  }
  function finish(text, ok) {
    busy = false;
    result.textContent = text;
    result.className = ok ? 'ok' : 'bad';
    show(result, true);
    show($('cancel'), false);
    show($('another'), true);
    $('start').disabled = false;
    loadKept();
  }

  function burnOptions() {
    const o = { verify: $('verify').checked, blankFirst: $('blank-first').checked };
    const number = (id) => ($(id).value.trim() === '' ? null : Number($(id).value));
    const text = (id) => $(id).value.trim();
    if ($('medium').value) o.medium = $('medium').value;
    if ($('drive').value) o.drive = Number($('drive').value);
    if (number('copies') != null) o.copies = number('copies');
    if (number('speed') != null) o.speed = number('speed');
    if (kind === 'data') {
      o.multisession = $('multisession').checked;
      if (text('volume-id')) o.volumeId = text('volume-id');
    }
    if (text('user-id')) o.userId = text('user-id');
    if (text('accept-key')) o.acceptKey = text('accept-key');
    return o;
  }

  // have: what a resumed session holds already (path to entry); a file of
  // the same path and size is not sent again.
  async function upload(session, have) {
    const base = `/api/v1/sessions/${encodeURIComponent(session)}`;
    const jobs = [];
    let skipped = 0;
    if (kind === 'data') {
      const folders = new Set();
      for (const item of dataItems) for (const f of item.folders) folders.add(f);
      for (const f of [...folders].sort()) if (!have.has(f)) jobs.push({ path: `${base}/files/${encodePath(f)}/?mode=755`, method: 'PUT', name: f, body: '' });
      for (const item of dataItems)
        for (const f of item.files) {
          const there = have.get(f.path);
          if (there && there.type === 'file' && there.sizeBytes === f.file.size) {
            ++skipped;
            continue;
          }
          jobs.push({ path: `${base}/files/${encodePath(f.path)}?mode=644&mtime=${Math.floor(f.file.lastModified / 1000)}`,
                      method: 'PUT', name: f.path, body: f.file });
        }
    } else {
      for (const a of audioItems)
        jobs.push({ path: `${base}/tracks?type=${a.type}`, method: 'POST', name: a.file.name, body: a.file });
    }
    const files = jobs.filter((j) => j.body !== '');
    const total = files.reduce((s, j) => s + j.body.size, 0);
    let done = 0;
    let count = 0;
    const began = performance.now();
    for (const j of jobs) {
      if (stopped) throw new ApiError(0, 'aborted', t.uploadStopped);
      if (j.body !== '') ++count;
      const draw = (sent) => {
        const seconds = (performance.now() - began) / 1000;
        const rate = seconds > 0 ? (done + sent) / seconds : 0;
        step.textContent = fmt(t.uploading, count, files.length, j.name);
        detail.textContent = `${fmt(t.of, mb(done + sent), mb(total))}` +
          (rate > 0 ? ` \u00b7 ${mb(rate)}/s \u00b7 ${fmt(t.left, clock(Math.max(0, (total - done - sent) / rate)))}` : '');
        setBar(progressBar, total ? (100 * (done + sent)) / total : 100);
      };
      draw(0);
      await send(j.method, j.path, j.body, draw);
      if (j.body !== '') done += j.body.size;
      draw(0);
    }
    root.dataset.uploadSeconds = String((performance.now() - began) / 1000);
    root.dataset.uploadBytes = String(total);
    step.textContent = fmt(t.uploaded, files.length, mb(total)) + (skipped ? ` ${fmt(t.skipped, skipped)}` : '');
  }

  async function start(existing) {
    startProgress();
    fail(pickError, '');
    try {
      let session = existing;
      if (!session) {
        step.textContent = t.makingSession;
        const name = $('session-name').value.trim();
        // An upload that broke off is resumed into its kept session.
        const resume = !visit.anonymous && kind === 'data' && keptNames.has(name) && $('resume').checked;
        const made = await api('POST', '/api/v1/sessions', !visit.anonymous && name ? { id: name, keep: resume } : {});
        session = made.id;
        const have = new Map();
        if (resume) for (const e of (await api('GET', `/api/v1/sessions/${encodeURIComponent(session)}`)).entries) have.set(e.path, e);
        await upload(session, have);
      }
      if (stopped) throw new ApiError(0, 'aborted', t.uploadStopped);
      step.textContent = t.starting;
      const burn = await api('POST', `/api/v1/sessions/${encodeURIComponent(session)}/burn`, burnOptions());
      await follow(burn.jobId);
    } catch (e) {
      if (e.code === 'unknownToken') showLogin(t.visitEnded);
      finish(errorText(e), false);
    }
  }
  $('start').addEventListener('click', () => start(null));

  function phaseText(drive) {
    const key = `state${drive.state.replace(/^./, (c) => c.toUpperCase())}`;
    return t[key] ? fmt(t[key], drive.medium && drive.medium.kind ? drive.medium.kind : ($('medium').value || 'CD-R'),
                        drive.number) : drive.state;
  }
  async function follow(id) {
    jobId = id;
    root.dataset.followedJob = String(id);
    for (;;) {
      let job;
      try {
        job = await api('GET', `/api/v1/jobs/${id}`);
      } catch (e) {
        if (e.code === 'unknownToken') throw e;
        detail.textContent = t.network;
        await sleep(kPollMs);
        continue;
      }
      if (job.state === 'done' || job.state === 'failed' || job.state === 'cancelled') {
        setBar(progressBar, job.state === 'done' ? 100 : 0);
        step.textContent = fmt(t.job, id);
        detail.textContent = job.copies > 1 ? fmt(t.copiesDone, job.copiesDone, job.copies) : '';
        const what = { done: t.done, failed: t.failed, cancelled: t.cancelled }[job.state];
        finish(job.state === 'done' ? what : `${what}${job.result && job.result !== 'OK' ? `: ${job.result}` : ''}`,
               job.state === 'done');
        return;
      }
      const all = await api('GET', '/api/v1/drives').catch(() => []);
      const mine = all.filter((d) => d.jobId === id);
      if (mine.length) {
        const d = mine[0];
        const parts = [`${fmt(t.drive, d.number)}: ${d.name}`];
        if (d.percent != null) parts.push(`${d.percent}%`);
        if (d.etaSeconds != null) parts.push(fmt(t.left, clock(d.etaSeconds)));
        if (job.copies > 1) parts.push(fmt(t.copiesDone, job.copiesDone, job.copies));
        step.textContent = `${fmt(t.job, id)}: ${capital(phaseText(d))}`;
        detail.textContent = parts.join(' \u00b7 ');
        setBar(progressBar, d.percent || 0);
      } else {
        const queue = await api('GET', '/api/v1/queue').catch(() => []);
        const place = queue.find((q) => q.jobId === id);
        step.textContent = `${fmt(t.job, id)}: ${t.queued}`;
        detail.textContent = place && place.rank > 0 ? fmt(t.place, place.rank) : '';
        setBar(progressBar, 0);
      }
      if (job.cancelRequested) detail.textContent = `${t.cancelling} ${detail.textContent}`.trim();
      await sleep(kPollMs);
    }
  }

  $('cancel').addEventListener('click', async () => {
    $('cancel').disabled = true;
    stopped = true;
    if (sending) sending.abort();
    if (jobId != null) {
      try {
        await api('POST', `/api/v1/jobs/${jobId}/cancel`);
        detail.textContent = t.cancelling;
      } catch (e) {
        detail.textContent = errorText(e);
      }
    }
  });
  $('another').addEventListener('click', () => {
    show($('progress'), false);
    dataItems = [];
    audioItems = [];
    redraw();
  });

  // ---- Kept sessions (accounts) ------------------------------------------

  let keptNames = new Set();
  async function loadKept() {
    if (!visit || visit.anonymous) return;
    const sessions = await api('GET', '/api/v1/sessions').catch(() => []);
    keptNames = new Set(sessions.map((s) => s.id));
    const list = $('kept-list');
    list.replaceChildren();
    for (const s of sessions) {
      const again = h('button', { type: 'button', class: 'small', 'data-session': s.id }, t.burnAgain);
      again.disabled = busy;
      again.addEventListener('click', () => start(s.id));
      const remove = h('button', { type: 'button', class: 'small', 'data-session': s.id }, t.delete);
      remove.addEventListener('click', async () => {
        if (!window.confirm(fmt(t.confirmDelete, s.id))) return;
        await api('DELETE', `/api/v1/sessions/${encodeURIComponent(s.id)}`).catch((e) => fail(pickError, errorText(e)));
        loadKept();
      });
      list.append(h('li', { 'data-session': s.id }, h('span', { class: 'name' }, s.id),
        h('span', { class: 'facts' }, `${fmt(t.filesTracks, s.files, s.tracks)}, ${mb(s.sizeBytes)}`),
        h('span', { class: 'tools' }, again, remove)));
    }
    if (!sessions.length) list.append(h('li', { class: 'empty' }, t.noneKept));
    show($('kept'), true);
  }

  // ---- Start ------------------------------------------------------------

  show(root, true);
  chooseKind('data');
  if (token) {
    begin().catch((e) => {
      ended();
      showLogin(e.code === 'unknownToken' ? t.visitEnded : '');
    });
  }
})();
