// Stand-in Ethereum JSON-RPC endpoints on loopback for the helper's balance query tests. Each
// endpoint of the configuration gets its own listener (HTTPS under a test CA made here, or plain
// HTTP) and answers eth_chainId, eth_blockNumber and eth_getBalance as configured, or misbehaves.
//
//   node rpc_server.mjs --dir DIR --config FILE
//
// FILE: {"endpoints": [ENDPOINT, ...]}; ENDPOINT members (all optional):
//   tls (default true), chain_id (default 1), height (default 100), balances ({"0x<lower-case
//   address>": "0x<quantity>"}, others "0x0"), delay_ms (before every answer), silent (never
//   answer), methods ({"<method>": OVERRIDE}).
// OVERRIDE: {"result": any} | {"error": any} (the member as given) | {"raw": "text, {id} for the
//   request id"} | {"status": n, "headers": {...}} | {"size": n} (a correct reply padded with
//   white space to exactly n bytes) | {"announce": n} (a Content-Length of n, then the connection
//   ends), each with an optional "delay_ms".
// Every request is logged to DIR/log.jsonl as {endpoint, id, method, params, content_type,
// headers}. When all listen, one JSON line goes to standard output: {"ready": true, "ports":
// [...], "ca_file": "..."}. The server ends when its standard input closes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const dir = arg('--dir');
const config = JSON.parse(fs.readFileSync(arg('--config'), 'utf8'));
const logFile = path.join(dir, 'log.jsonl');

function openssl(argv, cwd) {
  execFileSync('openssl', argv, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and one leaf for 127.0.0.1, ::1 and localhost, made once per folder.
function certificates() {
  const tls = path.join(dir, 'tls');
  fs.mkdirSync(tls, { recursive: true, mode: 0o700 });
  if (!fs.existsSync(path.join(tls, 'leaf.pem'))) {
    openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3650', '-subj', '/CN=VornaKite RPC stand-in CA',
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], tls);
    fs.writeFileSync(path.join(tls, 'leaf.ext'), [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature',
      'extendedKeyUsage=serverAuth',
      'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
      '',
    ].join('\n'));
    openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1'], tls);
    openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
      '-set_serial', `0x${Date.now().toString(16)}`, '-days', '825', '-extfile', 'leaf.ext',
      '-out', 'leaf.pem'], tls);
  }
  return {
    caFile: path.join(tls, 'ca.pem'),
    key: fs.readFileSync(path.join(tls, 'leaf.key')),
    cert: fs.readFileSync(path.join(tls, 'leaf.pem')),
  };
}

const hex = (v) => (typeof v === 'string' ? v : `0x${BigInt(v).toString(16)}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function handler(index, behaviour) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let request = {};
      try { request = JSON.parse(text); } catch { request = {}; }
      fs.appendFileSync(logFile, JSON.stringify({
        endpoint: index, id: request.id, method: request.method, params: request.params,
        body: text, content_type: req.headers['content-type'] || null,
        headers: Object.keys(req.headers).sort(),
      }) + '\n');
      if (behaviour.silent) return; // the connection stays open, unanswered
      const override = (behaviour.methods || {})[request.method] || {};
      const delay = (behaviour.delay_ms || 0) + (override.delay_ms || 0);
      if (delay > 0) await sleep(delay);
      const id = request.id;
      const send = (status, body, headers = {}) => {
        const payload = Buffer.from(body, 'utf8');
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': payload.length, ...headers });
        res.end(payload);
      };
      if (override.status !== undefined) return send(override.status, '', override.headers || {});
      if (override.raw !== undefined) return send(200, override.raw.replaceAll('{id}', String(id)));
      if (override.announce !== undefined) {
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': override.announce });
        res.write('{"id":');
        return setTimeout(() => res.destroy(), 50);
      }
      if (override.error !== undefined) return send(200, JSON.stringify({ jsonrpc: '2.0', id, error: override.error }));
      let result;
      if ('result' in override) {
        result = override.result;
      } else if (request.method === 'eth_chainId') {
        result = hex(behaviour.chain_id ?? 1);
      } else if (request.method === 'eth_blockNumber') {
        result = hex(behaviour.height ?? 100);
      } else if (request.method === 'eth_getBalance') {
        const address = String((request.params || [])[0]);
        result = (behaviour.balances || {})[address] ?? '0x0';
      } else {
        return send(200, JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32601, message: 'method not found' } }));
      }
      let body = JSON.stringify({ id, jsonrpc: '2.0', result });
      if (override.size !== undefined) body = body + ' '.repeat(Math.max(0, override.size - body.length));
      send(200, body);
    });
  };
}

const certs = certificates();
fs.writeFileSync(logFile, '');
const ports = [];
const servers = config.endpoints.map((behaviour, index) => {
  const h = handler(index, behaviour);
  return behaviour.tls === false ? http.createServer(h) : https.createServer({ key: certs.key, cert: certs.cert }, h);
});
let listening = 0;
servers.forEach((server, index) => {
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => {
    ports[index] = server.address().port;
    listening += 1;
    if (listening === servers.length) {
      process.stdout.write(JSON.stringify({ ready: true, ports, ca_file: certs.caFile }) + '\n');
    }
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.resume();
