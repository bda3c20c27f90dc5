#!/usr/bin/env node
// A merchant's notification listener for the postback tests, node's built-in
// modules only (http, https, querystring, readline, fs).
//
// It takes notifications on 127.0.0.1 (at --port, or a port the system
// picks; printed as "port N"), answers each with 200 and an empty body, then
// posts the body back for validation, as a merchant's listener does, making
// the mistake its mode names. What came back is printed as one line:
// "postback STATUS REPLY-BODY-HEX POSTED-BODY-HEX", or "error TEXT".
//
//   listener.js MODE [--port N] [--postback URL] [--ca-file FILE] [--cmd-after]
//
// The postback URL (and the CA certificate to trust for https) may also come
// later on standard input, as a line "postback URL [CA-FILE]". It exits when
// standard input closes, or on SIGTERM.
//
// Modes (each one mistake, on the notification's bytes unless it says decode):
//   correct     the exact bytes
//   reencode    decoded with querystring.parse and encoded again with
//               querystring.stringify (UTF-8, as they do)
//   linebreaks  CR LF (%0D%0A) in values sent back as LF (%0A)
//   sort        parameters sorted by name
//   drop        parameters with an empty value left out
//   charset     windows-1252 bytes (%80-%FF) sent back as their UTF-8 bytes
//   nocmd       no cmd=_notify-validate
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const querystring = require('querystring');
const readline = require('readline');

const CMD = 'cmd=_notify-validate';

// Bodies are handled as latin1 strings: one character per byte, both ways.
const nameOf = (field) => field.split('=', 1)[0];
const cp1252 = new TextDecoder('windows-1252');

const MODES = {
  correct: (b) => b,
  reencode: (b) => querystring.stringify(querystring.parse(b)),
  linebreaks: (b) => b.replace(/%0[Dd]%0([Aa])/g, '%0$1'),
  sort: (b) => b.split('&').sort((x, y) => (nameOf(x) < nameOf(y) ? -1 : nameOf(x) > nameOf(y) ? 1 : 0)).join('&'),
  drop: (b) => b.split('&').filter((f) => !f.endsWith('=')).join('&'),
  charset: (b) => b.replace(/%([0-9A-Fa-f]{2})/g, (m, hex) => {
    const value = parseInt(hex, 16);
    if (value < 0x80) return m;
    const utf8 = Buffer.from(cp1252.decode(Uint8Array.of(value)), 'utf8');
    return [...utf8].map((x) => '%' + x.toString(16).toUpperCase().padStart(2, '0')).join('');
  }),
  nocmd: (b) => b,
};

function parseArgs(argv) {
  const args = { mode: argv[0], port: 0, url: null, caFile: null, cmdAfter: false };
  for (let i = 1; i < argv.length; ++i) {
    if (argv[i] === '--port') args.port = Number(argv[++i]);
    else if (argv[i] === '--postback') args.url = argv[++i];
    else if (argv[i] === '--ca-file') args.caFile = argv[++i];
    else if (argv[i] === '--cmd-after') args.cmdAfter = true;
    else throw new Error('unknown argument ' + argv[i]);
  }
  if (!(args.mode in MODES)) throw new Error('mode must be one of ' + Object.keys(MODES).join(', '));
  return args;
}

const args = parseArgs(process.argv.slice(2));
const say = (line) => process.stdout.write(line + '\n');

function postbackBody(body) {
  const changed = MODES[args.mode](body);
  if (args.mode === 'nocmd') return changed;
  return args.cmdAfter ? changed + '&' + CMD : CMD + '&' + changed;
}

function postBack(body) {
  if (!args.url) {
    say('error no postback URL given');
    return;
  }
  const data = Buffer.from(postbackBody(body), 'latin1');
  const url = new URL(args.url);
  const client = url.protocol === 'https:' ? https : http;
  const options = {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': data.length },
    timeout: 30000,
  };
  if (url.protocol === 'https:' && args.caFile) options.ca = fs.readFileSync(args.caFile);
  const request = client.request(url, options, (reply) => {
    const chunks = [];
    reply.on('data', (c) => chunks.push(c));
    reply.on('end', () => say(`postback ${reply.statusCode} ${Buffer.concat(chunks).toString('hex')} ${data.toString('hex')}`));
  });
  request.on('timeout', () => request.destroy(new Error('timed out')));
  request.on('error', (e) => say('error ' + String(e.message).replace(/\n/g, ' ')));
  request.end(data);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('latin1');
    res.writeHead(200, { 'Content-Length': 0, Connection: 'close' });
    // The notification's sender has its whole reply before the postback starts.
    res.end(() => postBack(body));
  });
});

server.listen(args.port, '127.0.0.1', () => say('port ' + server.address().port));

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'postback' && (words.length === 2 || words.length === 3)) {
    args.url = words[1];
    args.caFile = words.length === 3 ? words[2] : null;
    say('ready');
  }
});
input.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
