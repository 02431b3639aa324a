#!/usr/bin/env node
// tavik-pushserver: a loopback server of the Pusher Channels protocol for tests and the demo.
//
//   node server.js [--host 127.0.0.1] [--port 0] [--app-id ID] [--key KEY] [--secret SECRET]
//                  [--activity-timeout S] [--tls-cert FILE --tls-key FILE] [--watch-stdin]
//
// Websocket side (protocol 7 on /app/<key>): connection_established, ping/pong, subscribe and
// unsubscribe with the private/presence signature check, client events on private channels.
// REST side: the signed POST /apps/<id>/events (and /batch_events) trigger. Control endpoints
// under /__control/ (see README.md) send events, drop connections, script failures and let a
// test wait for what happened. Prints "PORT <n>" once it listens.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const o = { host: '127.0.0.1', port: 0, appId: 'app-1', key: 'push-key', secret: 'push-secret',
    activityTimeout: 120, tlsCert: '', tlsKey: '', watchStdin: false };
  const names = { '--host': 'host', '--port': 'port', '--app-id': 'appId', '--key': 'key', '--secret': 'secret',
    '--activity-timeout': 'activityTimeout', '--tls-cert': 'tlsCert', '--tls-key': 'tlsKey' };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--watch-stdin') { o.watchStdin = true; continue; }
    if (!(a in names) || i + 1 >= argv.length) {
      process.stderr.write(`usage: server.js [--host H] [--port N] [--app-id ID] [--key K] [--secret S] ` +
        `[--activity-timeout S] [--tls-cert F --tls-key F] [--watch-stdin]\n`);
      process.exit(2);
    }
    o[names[a]] = argv[++i];
  }
  o.port = Number(o.port);
  o.activityTimeout = Number(o.activityTimeout);
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const hmac = (text) => crypto.createHmac('sha256', opts.secret).update(text).digest('hex');
const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');
const sameText = (a, b) => typeof a === 'string' && typeof b === 'string' && a.length === b.length &&
  crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));

// ---- what happened, for tests to read and wait on ----------------------------------------
let seq = 0;
let log = [];
let waiters = [];
function record(kind, fields) {
  log.push(Object.assign({ seq: ++seq, kind, time_ms: Date.now() }, fields));
  const still = [];
  for (const w of waiters) if (!w.check()) still.push(w);
  waiters = still;
}
function matches(r, q) {
  return (!q.kind || r.kind === q.kind) && (!q.channel || r.channel === q.channel) &&
    (!q.event || r.event === q.event) && (!q.socket_id || r.socket_id === q.socket_id) &&
    r.seq > (Number(q.since) || 0);
}

// ---- behaviour a test can change --------------------------------------------------------
const defaultBehaviour = () => ({ accept_connections: true, answer_pings: true, announce: true, frame_after_connect: '',
  close_after_connect: 0, close_after_connect_ms: 0 });
let behaviour = defaultBehaviour();
let triggerFailures = [];  // statuses for the next triggers, one each

// ---- websocket side -----------------------------------------------------------------------
const channels = new Map();  // channel -> Set(ws)
let socketCount = 0;

function send(ws, event, data, channel) {
  const msg = { event, data: typeof data === 'string' ? data : JSON.stringify(data) };
  if (channel !== undefined) msg.channel = channel;
  ws.send(JSON.stringify(msg));
}

function deliver(channel, event, data, exceptSocket) {
  let n = 0;
  for (const ws of channels.get(channel) || []) {
    if (ws.socketId === exceptSocket) continue;
    send(ws, event, data, channel);
    ++n;
  }
  return n;
}

function unsubscribe(ws, channel) {
  const set = channels.get(channel);
  if (set) { set.delete(ws); if (set.size === 0) channels.delete(channel); }
  ws.subs.delete(channel);
}

function onClientMessage(ws, raw) {
  let m;
  try { m = JSON.parse(raw); } catch (e) {
    return send(ws, 'pusher:error', { code: null, message: 'Unable to parse message' });
  }
  if (typeof m !== 'object' || m === null || typeof m.event !== 'string') {
    return send(ws, 'pusher:error', { code: null, message: 'Message has no event' });
  }
  let d = m.data;
  if (typeof d === 'string') { try { d = JSON.parse(d); } catch (e) { /* client events may carry text */ } }
  record('client', { socket_id: ws.socketId, event: m.event, channel: m.channel, data: m.data });
  if (m.event === 'pusher:ping') {
    if (behaviour.answer_pings) send(ws, 'pusher:pong', {});
    return;
  }
  if (m.event === 'pusher:pong') return;
  if (m.event === 'pusher:subscribe') {
    const ch = d && typeof d.channel === 'string' ? d.channel : '';
    if (!ch) return send(ws, 'pusher:error', { code: null, message: 'No channel given' });
    if (/^(private|presence)-/.test(ch)) {
      const signed = `${ws.socketId}:${ch}${d.channel_data !== undefined ? ':' + d.channel_data : ''}`;
      const expected = `${opts.key}:${hmac(signed)}`;
      if (!sameText(d.auth, expected)) {
        record('subscription_refused', { socket_id: ws.socketId, channel: ch });
        return send(ws, 'pusher:error', { code: null, message: `Invalid signature: Expected HMAC SHA256 hex digest of ${signed}` });
      }
    }
    if (!channels.has(ch)) channels.set(ch, new Set());
    channels.get(ch).add(ws);
    ws.subs.add(ch);
    record('subscribe', { socket_id: ws.socketId, channel: ch });
    const reply = ch.startsWith('presence-') ? { presence: { count: 0, ids: [], hash: {} } } : {};
    return send(ws, 'pusher_internal:subscription_succeeded', reply, ch);
  }
  if (m.event === 'pusher:unsubscribe') {
    const ch = d && d.channel;
    unsubscribe(ws, ch);
    return record('unsubscribe', { socket_id: ws.socketId, channel: ch });
  }
  if (m.event.startsWith('client-') && /^(private|presence)-/.test(m.channel || '') && ws.subs.has(m.channel)) {
    deliver(m.channel, m.event, m.data, ws.socketId);
  }
}

// As the service ends a connection it refuses: pusher:error with the code, then that close code.
function refuse(ws, code, reason) {
  send(ws, 'pusher:error', { code, message: reason });
  ws.close(code, reason);
}

function floodPings(ws, until) {
  const frame = JSON.stringify({ event: 'pusher:ping', data: {} });
  let pings = 0;
  ws._socket.pause();
  const turn = () => {
    if (ws.readyState !== ws.OPEN || Date.now() >= until) {
      if (ws.readyState === ws.OPEN) ws._socket.resume();
      return record('ping_flood', { socket_id: ws.socketId, pings });
    }
    // Only as much as the socket takes: the flood fills the agent, not this server.
    for (let i = 0; i < 1000 && ws.bufferedAmount < (1 << 20); ++i, ++pings) ws.send(frame);
    setTimeout(turn, ws.bufferedAmount < (1 << 20) ? 0 : 5);
  };
  turn();
}

// ---- REST side ---------------------------------------------------------------------------
// The signature of a REST request: HMAC-SHA256 over "METHOD\nPATH\nsorted query", the query
// without auth_signature, keys lower-cased and sorted, values as sent.
function checkSignature(method, url, body) {
  const q = {};
  for (const [k, v] of url.searchParams) q[k.toLowerCase()] = v;
  const sig = q.auth_signature;
  delete q.auth_signature;
  const query = Object.keys(q).sort().map((k) => `${k}=${q[k]}`).join('&');
  if (q.auth_key !== opts.key) return 'unknown auth_key';
  if (q.auth_version !== '1.0') return 'auth_version must be 1.0';
  if (!/^\d+$/.test(q.auth_timestamp || '') || Math.abs(Date.now() / 1000 - Number(q.auth_timestamp)) > 600) {
    return 'timestamp expired';
  }
  if (body.length > 0 && q.body_md5 !== md5(body)) return 'body_md5 does not match';
  if (!sameText(sig, hmac(`${method}\n${url.pathname}\n${query}`))) return 'Invalid signature';
  return '';
}

function reply(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json' });
  res.end(text);
}

function triggerOne(ev, res) {
  const names = Array.isArray(ev.channels) ? ev.channels : (typeof ev.channel === 'string' ? [ev.channel] : null);
  if (!names || typeof ev.name !== 'string' || typeof ev.data !== 'string') return false;
  for (const ch of names) {
    record('trigger', { channel: ch, event: ev.name, data: ev.data, socket_id: ev.socket_id });
    deliver(ch, ev.name, ev.data, ev.socket_id);
  }
  return true;
}

function onRest(req, res, url, body) {
  const single = url.pathname === `/apps/${opts.appId}/events`;
  const batch = url.pathname === `/apps/${opts.appId}/batch_events`;
  if (req.method !== 'POST' || !(single || batch)) return reply(res, 404, { error: 'no such route' });
  const why = checkSignature(req.method, url, body);
  if (why) {
    record('trigger_refused', { reason: why });
    return reply(res, 401, why);
  }
  if (triggerFailures.length > 0) {
    const status = triggerFailures.shift();
    record('trigger_failed', { status });
    return reply(res, status, 'scripted failure');
  }
  let ev;
  try { ev = JSON.parse(body); } catch (e) { return reply(res, 400, 'body is not JSON'); }
  const list = batch ? (ev && Array.isArray(ev.batch) ? ev.batch : null) : [ev];
  if (!list || !list.every((e) => e && typeof e === 'object') || !list.every((e) => triggerOne(e, res))) {
    return reply(res, 400, 'an event needs name, channel(s) and text data');
  }
  return reply(res, 200, batch ? { batch: list.map(() => ({})) } : {});
}

// ---- control side ------------------------------------------------------------------------
function onControl(req, res, url, body) {
  let b = {};
  const raw = url.pathname === '/__control/raw';
  if (body && !raw) { try { b = JSON.parse(body); } catch (e) { return reply(res, 400, { error: 'body is not JSON' }); } }
  const q = Object.fromEntries(url.searchParams);
  const route = `${req.method} ${url.pathname.slice('/__control'.length)}`;
  switch (route) {
    case 'POST /send': {
      if (typeof b.channel !== 'string' || typeof b.event !== 'string') return reply(res, 400, { error: 'channel and event are needed' });
      if (Array.isArray(b.data_each)) {
        let n = 0;
        for (const d of b.data_each) n += deliver(b.channel, b.event, d);
        return reply(res, 200, { delivered: n });
      }
      return reply(res, 200, { delivered: deliver(b.channel, b.event, b.data === undefined ? '' : b.data) });
    }
    case 'POST /raw': {
      // The body goes out as a text frame exactly as given (malformed or hostile frames),
      // `count` times in a row (a flood in one call).
      const targets = q.channel ? [...(channels.get(q.channel) || [])] : [...wss.clients];
      const count = Math.max(1, Number(q.count) || 1);
      for (const ws of targets) for (let i = 0; i < count; ++i) ws.send(body);
      return reply(res, 200, { delivered: targets.length });
    }
    case 'POST /flood_pings': {
      // A server that pings and never reads: every connection open now stops being read and
      // gets pings as fast as its socket takes them, for `seconds`, or until it closes.
      const seconds = Number(b.seconds) > 0 ? Number(b.seconds) : 60;
      const targets = [...wss.clients];
      for (const ws of targets) floodPings(ws, Date.now() + seconds * 1000);
      return reply(res, 200, { flooded: targets.length });
    }
    case 'POST /drop': {
      let n = 0;
      for (const ws of wss.clients) { ws.terminate(); ++n; }
      return reply(res, 200, { dropped: n });
    }
    case 'POST /close': {
      // As the service ends a connection it refuses: pusher:error with the code, then that close code.
      const code = Number(b.code);
      if (!Number.isInteger(code) || code < 4000 || code > 4999) return reply(res, 400, { error: 'code must be 4000-4999' });
      const reason = typeof b.reason === 'string' ? b.reason : 'closed by the test';
      let n = 0;
      for (const ws of wss.clients) { refuse(ws, code, reason); ++n; }
      return reply(res, 200, { closed: n });
    }
    case 'POST /behaviour': {
      for (const k of ['accept_connections', 'answer_pings', 'announce']) if (typeof b[k] === 'boolean') behaviour[k] = b[k];
      if (typeof b.frame_after_connect === 'string') behaviour.frame_after_connect = b.frame_after_connect;
      if (b.close_after_connect !== undefined) {
        const code = Number(b.close_after_connect);
        if (code !== 0 && !(Number.isInteger(code) && code >= 4000 && code <= 4999)) {
          return reply(res, 400, { error: 'close_after_connect must be 0 or 4000-4999' });
        }
        behaviour.close_after_connect = code;
      }
      if (b.close_after_connect_ms !== undefined) behaviour.close_after_connect_ms = Math.max(0, Number(b.close_after_connect_ms) || 0);
      if (Array.isArray(b.trigger_failures)) triggerFailures = triggerFailures.concat(b.trigger_failures.map(Number));
      return reply(res, 200, Object.assign({ trigger_failures: triggerFailures }, behaviour));
    }
    case 'GET /connections': {
      return reply(res, 200, [...wss.clients].map((ws) => ({ socket_id: ws.socketId, channels: [...ws.subs] })));
    }
    case 'GET /log': return reply(res, 200, log.filter((r) => matches(r, q)));
    case 'GET /wait': {
      const count = Number(q.count) || 1;
      const found = () => log.filter((r) => matches(r, q));
      const w = { check: () => { const f = found(); if (f.length < count) return false; clearTimeout(w.timer); reply(res, 200, f); return true; } };
      if (w.check()) return;
      w.timer = setTimeout(() => { waiters = waiters.filter((x) => x !== w); reply(res, 408, found()); }, Number(q.timeout_ms) || 5000);
      waiters.push(w);
      return;
    }
    case 'POST /reset': {
      log = []; seq = 0; triggerFailures = []; behaviour = defaultBehaviour();
      return reply(res, 200, {});
    }
    default: return reply(res, 404, { error: 'no such control call' });
  }
}

function onRequest(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    if (url.pathname.startsWith('/__control/')) return onControl(req, res, url, body);
    return onRest(req, res, url, body);
  });
}

const server = opts.tlsCert
  ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, onRequest)
  : http.createServer(onRequest);

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://localhost');
  if (!behaviour.accept_connections) {
    record('connection_refused', {});
    socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.subs = new Set();
    const m = url.pathname.match(/^\/app\/([^/]+)$/);
    if (!m || m[1] !== opts.key) {
      record('connection_refused', { path: url.pathname });
      send(ws, 'pusher:error', { code: 4001, message: `App key ${m ? m[1] : ''} not in this cluster` });
      return ws.close(4001, 'unknown app key');
    }
    if (url.searchParams.get('protocol') !== '7') {
      send(ws, 'pusher:error', { code: 4007, message: 'Unsupported protocol version' });
      return ws.close(4007, 'unsupported protocol');
    }
    ws.socketId = `${process.pid}.${++socketCount}`;
    record('connect', { socket_id: ws.socketId, query: url.search });
    ws.on('message', (raw) => onClientMessage(ws, raw.toString('utf8')));
    ws.on('close', () => {
      for (const ch of [...ws.subs]) unsubscribe(ws, ch);
      record('disconnect', { socket_id: ws.socketId });
    });
    ws.on('error', () => {});
    if (behaviour.announce) {
      send(ws, 'pusher:connection_established', { socket_id: ws.socketId, activity_timeout: opts.activityTimeout });
    }
    // A hostile or failing service: a frame of its choosing, or a close, right after each connection.
    if (behaviour.frame_after_connect) ws.send(behaviour.frame_after_connect);
    const code = behaviour.close_after_connect;
    if (code) {
      const close = () => { if (ws.readyState === ws.OPEN) refuse(ws, code, 'closed after connecting'); };
      if (behaviour.close_after_connect_ms > 0) setTimeout(close, behaviour.close_after_connect_ms); else close();
    }
  });
});

function stop() {
  for (const ws of wss.clients) ws.terminate();
  if (control) control.close();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts.watchStdin) {
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}

// With TLS the control endpoints are also served in plain HTTP on a port of their own, so a
// test drives the server without trusting its certificate.
const control = opts.tlsCert ? http.createServer(onRequest) : null;
server.listen(opts.port, opts.host, () => {
  if (!control) return process.stdout.write(`PORT ${server.address().port}\n`);
  control.listen(0, opts.host, () => {
    process.stdout.write(`PORT ${server.address().port} CONTROL ${control.address().port}\n`);
  });
});
