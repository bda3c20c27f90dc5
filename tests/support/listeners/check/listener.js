// A merchant's notification listener in node (built-in modules only),
// written for Merrowin's check tests. It does everything right: it posts
// back the exact bytes it received with "cmd=_notify-validate&" before
// them, then answers 200 whatever the notification's txn_type, also to a
// copy it has seen before. It learns where to post back from the file its
// first argument names (waiting for it to be written) and says "Listening
// on port N" on standard error once it listens.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const postbackFile = process.argv[2];
const caFile = process.argv[3];

function postbackUrl(deadline) {
  return new Promise((resolve, reject) => {
    const poll = () => {
      let text = '';
      try { text = fs.readFileSync(postbackFile, 'utf8').trim(); } catch (e) { /* not yet written */ }
      if (text) return resolve(new URL(text));
      if (Date.now() > deadline) return reject(new Error('no postback URL'));
      setTimeout(poll, 10);
    };
    poll();
  });
}

function postBack(url, body) {
  return new Promise((resolve, reject) => {
    const lib = url.protocol === 'https:' ? https : http;
    const req = lib.request(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
      ca: caFile ? fs.readFileSync(caFile) : undefined,
    }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve(Buffer.concat(parts).toString('latin1')));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', async () => {
    const body = Buffer.concat(parts);  // the bytes as received, never decoded
    try {
      const url = await postbackUrl(Date.now() + 30000);
      await postBack(url, Buffer.concat([Buffer.from('cmd=_notify-validate&'), body]));
    } catch (e) {
      process.stderr.write('postback failed: ' + e.message + '\n');
    }
    res.writeHead(200, { 'Content-Length': 0, Connection: 'close' });
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stderr.write('Listening on port ' + server.address().port + '\n');
});
