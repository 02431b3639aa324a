#!/usr/bin/env node
// One-off check of server.js against the official clients (not part of the test suite):
//   npm install --no-save pusher@5.3.4 pusher-js@8.6.0   (in a scratch folder, NODE_PATH to it)
//   node server.js --port 0 &   then   PORT=<n> node check-official-clients.js
// pusher-js subscribes to a public and a private channel (auth signed with the app secret),
// the REST SDK triggers on both, a forged REST signature must be refused, and after a drop of
// every connection pusher-js must reconnect and receive again.
'use strict';
const Pusher = require('pusher');
const PusherJS = require('pusher-js');
const PORT = Number(process.env.PORT);
const base = { appId: 'app-1', key: 'push-key', secret: 'push-secret', host: '127.0.0.1', port: String(PORT), useTLS: false };
const rest = new Pusher(base);
const forged = new Pusher(Object.assign({}, base, { secret: 'wrong-secret' }));
const client = new PusherJS('push-key', {
  cluster: 'local', wsHost: '127.0.0.1', wsPort: PORT, forceTLS: false, enabledTransports: ['ws'], disableStats: true,
  channelAuthorization: { customHandler: ({ socketId, channelName }, cb) => cb(null, rest.authorizeChannel(socketId, channelName)) },
});
const t0 = Date.now();
const done = (ok, msg) => { console.log(ok ? 'PASS' : 'FAIL', msg, `${Date.now() - t0} ms`); client.disconnect(); process.exit(ok ? 0 : 1); };
setTimeout(() => done(false, 'timeout'), 10000);
const control = (path) => fetch(`http://127.0.0.1:${PORT}/__control/${path}`, { method: 'POST' });

let phase = 'first';
let got = 0;
const pub = client.subscribe('camera-events');
const priv = client.subscribe('private-camera-42');
priv.bind('pusher:subscription_error', (e) => done(false, 'private auth refused ' + JSON.stringify(e)));
const onEvent = (name) => (data) => {
  console.log(phase, 'event', name, JSON.stringify(data));
  if (++got < 2) return;
  got = 0;
  if (phase === 'first') {
    phase = 'after-drop';
    forged.trigger('camera-events', 'motion', { cam: 0 }).then(
      () => done(false, 'forged signature accepted'),
      (e) => { console.log('forged trigger refused with', e.status); control('drop'); });
  } else {
    done(true, 'public and private events delivered before and after a reconnect');
  }
};
pub.bind('motion', onEvent('motion'));
priv.bind('config-changed', onEvent('config-changed'));
let subscribed = 0;
const onSubscribed = () => {
  if (++subscribed % 2 !== 0) return;
  rest.trigger('camera-events', 'motion', { cam: 1 });
  rest.trigger('private-camera-42', 'config-changed', { fps: 5 });
};
pub.bind('pusher:subscription_succeeded', onSubscribed);
priv.bind('pusher:subscription_succeeded', onSubscribed);
client.connection.bind('state_change', (s) => console.log('state', s.previous, '->', s.current));
