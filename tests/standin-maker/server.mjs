#!/usr/bin/env node
// Stand-in for the maker's API host: the carrier-seal calls over HTTPS on loopback, with a test
// CA, pinned Ed25519 reply keys, persistent carrier state, a control port for scripted answers
// and a request log. See README.md for the options, the control port and net.json.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ensureCertificates } from './lib/certs.mjs';
import { createUpdateService } from './lib/update.mjs';
import {
  DOMAINS, REBIND_CHALLENGE_GENERATION, attemptMessage, b64, bindingText, decodeB64Strict,
  ed25519Verifies, rawPublic, rebindProof, signedReply, verifyDeviceProof, wrapGenerationShare,
} from './lib/wire.mjs';

const REQUEST_BODY_LIMIT = 4 * 1024 * 1024;
const MAX_U64 = (1n << 64n) - 1n;

// ---- Files -------------------------------------------------------------------------------------

function writeFileAtomic(file, text) {
  const temp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(temp, text, { mode: 0o600 });
  fs.renameSync(temp, file);
}

function loadOrCreateKey(file, type = 'ed25519') {
  if (fs.existsSync(file)) return crypto.createPrivateKey(fs.readFileSync(file));
  const { privateKey } = type === 'ec'
    ? crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' })
    : crypto.generateKeyPairSync(type);
  writeFileAtomic(file, privateKey.export({ format: 'pem', type: 'pkcs8' }));
  return privateKey;
}

// ---- Carrier state -----------------------------------------------------------------------------

// One record per carrier handle, kept in carriers.json and rewritten after every change.
class CarrierStore {
  constructor(file) {
    this.file = file;
    this.carriers = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  }
  get(handleB64) {
    return this.carriers[handleB64];
  }
  put(record) {
    this.carriers[record.carrier_handle_b64] = record;
    writeFileAtomic(this.file, JSON.stringify(this.carriers, null, 1));
  }
  summary() {
    const out = {};
    for (const [handle, r] of Object.entries(this.carriers)) {
      out[handle] = {
        fingerprint: r.fingerprint, generation: r.generation, revoked: r.revoked,
        failed_attempts: r.failed_attempts, attempts: r.attempts,
      };
    }
    return out;
  }
}

// ---- Request reading ---------------------------------------------------------------------------

// Reads a request body with exactly typed members: 'text' members are strings, 'count' members
// unsigned 64-bit integers (kept exact as BigInt).
function readRequest(body, members) {
  const countNames = members.filter(([, type]) => type === 'count').map(([name]) => name);
  let text = body;
  for (const name of countNames) {
    // Numbers above 2^53 lose digits in JSON.parse; carry them through as marked strings.
    text = text.replace(new RegExp(`"${name}"\\s*:\\s*(-?[0-9][0-9.eE+-]*)`, 'g'), `"${name}":{"$count":"$1"}`);
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return { error: `body is not JSON: ${e.message}` };
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { error: 'body is not an object' };
  const fields = {};
  for (const [name, type] of members) {
    const value = parsed[name];
    if (value === undefined) return { error: `missing member ${name}` };
    if (type === 'text') {
      if (typeof value !== 'string') return { error: `member ${name} is not a string` };
      fields[name] = value;
    } else {
      const digits = value && typeof value === 'object' ? value.$count : undefined;
      if (typeof digits !== 'string' || !/^(0|[1-9][0-9]*)$/.test(digits) || BigInt(digits) > MAX_U64) {
        return { error: `member ${name} is not an unsigned 64-bit integer` };
      }
      fields[name] = BigInt(digits);
    }
  }
  return { fields };
}

const coded = (status, code, message) => ({ status, json: { code, message } });

// ---- The stand-in ------------------------------------------------------------------------------

export async function start(options) {
  const stateDir = path.resolve(options.stateDir);
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  const keysDir = path.join(stateDir, 'keys');
  fs.mkdirSync(keysDir, { recursive: true, mode: 0o700 });
  const apiHost = options.apiHost ?? 'api.vornakite.invalid';
  const downloadHost = options.downloadHost ?? 'download.vornakite.invalid';
  const otherHost = options.otherHost ?? 'other.vornakite.invalid';
  const certs = ensureCertificates(path.join(stateDir, 'tls'), { apiHost, downloadHost, otherHost });
  const keys = {
    primary: loadOrCreateKey(path.join(keysDir, 'primary.pem')),
    second: loadOrCreateKey(path.join(keysDir, 'secondary.pem')),
    wrong: crypto.generateKeyPairSync('ed25519').privateKey,  // never pinned
  };
  const publicB64 = (key) => b64(rawPublic(crypto.createPublicKey(key)));
  const store = new CarrierStore(path.join(stateDir, 'carriers.json'));
  const logFile = path.join(stateDir, 'requests.jsonl');

  const log = [];
  const scripts = new Map();  // path -> [{remaining, ...answer}]
  let sequence = 0;

  function takeScript(urlPath) {
    const queue = scripts.get(urlPath);
    if (!queue || queue.length === 0) return undefined;
    const entry = queue[0];
    entry.remaining -= 1;
    if (entry.remaining <= 0) queue.shift();
    return entry;
  }

  const serverTime = () => BigInt(Math.floor(Date.now() / 1000));
  const signer = (script) => keys[script?.sign ?? 'primary'] ?? keys.primary;

  // Checks the device proof against the binding text rebuilt from the request's own fields.
  function deviceOf(fields, label, elements) {
    const checked = verifyDeviceProof(fields.device_binding_proof, label, bindingText(elements));
    if (checked.error) return { refusal: coded(403, 'DEVICE_PROOF_INVALID', checked.error) };
    return checked;
  }

  function carrierOf(fields) {
    const handle = decodeB64Strict(fields.carrier_handle_b64);
    if (!handle || handle.length !== 32) return { refusal: coded(400, 'BAD_REQUEST', 'carrier handle is not 32 bytes') };
    const record = store.get(fields.carrier_handle_b64);
    return { handle, record };
  }

  function reply(domain, payload, script) {
    return { status: 200, json: signedReply(domain, payload, signer(script)) };
  }

  // ---- Calls ----

  function enroll(body, script) {
    const read = readRequest(body, [['carrier_handle_b64', 'text'], ['device_encryption_pubkey_b64', 'text'],
      ['device_binding_proof', 'text'], ['client_nonce', 'text'], ['idempotency_key', 'text'],
      ['open_verify_key_b64', 'text'], ['kill_verify_key_b64', 'text']]);
    if (read.error) return coded(400, 'BAD_REQUEST', read.error);
    const f = read.fields;
    const { handle, record: existing, refusal } = carrierOf(f);
    if (refusal) return refusal;
    const device = deviceOf(f, 'stegoseal-enroll-v2',
      [f.carrier_handle_b64, f.device_encryption_pubkey_b64, f.client_nonce, f.idempotency_key]);
    if (device.refusal) return device.refusal;
    const sized = (text) => decodeB64Strict(text)?.length === 32;
    if (!sized(f.device_encryption_pubkey_b64) || !sized(f.open_verify_key_b64) || !sized(f.kill_verify_key_b64)) {
      return coded(400, 'BAD_REQUEST', 'a key is not 32 bytes');
    }
    let record = existing;
    if (record) {
      if (record.idempotency_key !== f.idempotency_key || record.fingerprint !== device.fingerprint) {
        return coded(409, 'CARRIER_ALREADY_ENROLLED', 'this carrier is enrolled already');
      }
    } else {
      record = {
        carrier_handle_b64: f.carrier_handle_b64,
        device_encryption_pubkey_b64: f.device_encryption_pubkey_b64,
        open_verify_key_b64: f.open_verify_key_b64,
        kill_verify_key_b64: f.kill_verify_key_b64,
        idempotency_key: f.idempotency_key,
        fingerprint: device.fingerprint,
        generation: '0',
        share_b64: b64(crypto.randomBytes(32)),
        revoked: false,
        attempts: {},
        failed_attempts: 0,
        rebind: null,
      };
      store.put(record);
    }
    const generation = script?.force_generation !== undefined ? BigInt(script.force_generation) : 0n;
    const payload = {
      purpose: DOMAINS.enroll.purpose, client_nonce: f.client_nonce, server_time: serverTime(),
      binding_id: device.fingerprint, status: script?.force_status ?? 'active',
      carrier_handle_b64: f.carrier_handle_b64, generation,
      wrapped_share_b64: b64(wrapGenerationShare(decodeB64Strict(record.share_b64),
        decodeB64Strict(record.device_encryption_pubkey_b64), handle, 0n)),
    };
    return reply(DOMAINS.enroll, payload, script);
  }

  function unlock(body, script) {
    const read = readRequest(body, [['carrier_handle_b64', 'text'], ['generation', 'count'],
      ['device_binding_proof', 'text'], ['client_nonce', 'text']]);
    if (read.error) return coded(400, 'BAD_REQUEST', read.error);
    const f = read.fields;
    const { handle, record, refusal } = carrierOf(f);
    if (refusal) return refusal;
    const device = deviceOf(f, 'stegoseal-unlock-v3', [f.carrier_handle_b64, f.generation, f.client_nonce]);
    if (device.refusal) return device.refusal;
    if (!record) return coded(404, 'CARRIER_UNKNOWN', 'no such carrier');
    if (record.fingerprint !== device.fingerprint) {
      return coded(403, 'DEVICE_MISMATCH', 'this carrier is bound to another device');
    }
    let status = record.revoked ? 'revoked' : BigInt(record.generation) !== f.generation ? 'stale' : 'active';
    if (script?.force_status) status = script.force_status;
    const payload = {
      purpose: DOMAINS.unlock.purpose, client_nonce: f.client_nonce, server_time: serverTime(),
      binding_id: device.fingerprint, status, carrier_handle_b64: f.carrier_handle_b64,
      generation: script?.force_generation !== undefined ? BigInt(script.force_generation) : f.generation,
    };
    if (status === 'active') {
      const attemptId = `v3:${crypto.randomBytes(16).toString('hex')}`;
      payload.wrapped_share_b64 = b64(wrapGenerationShare(decodeB64Strict(record.share_b64),
        decodeB64Strict(record.device_encryption_pubkey_b64), handle, f.generation));
      payload.attempt_id = attemptId;
      record.attempts[attemptId] = null;
      store.put(record);
    }
    return reply(DOMAINS.unlock, payload, script);
  }

  function attemptV3(body, script) {
    const read = readRequest(body, [['carrier_handle_b64', 'text'], ['device_binding_proof', 'text'],
      ['attempt_id', 'text'], ['attempt_token_b64', 'text'], ['open_verify_key_b64', 'text'],
      ['kill_verify_key_b64', 'text']]);
    if (read.error) return coded(400, 'BAD_REQUEST', read.error);
    const f = read.fields;
    const { handle, record, refusal } = carrierOf(f);
    if (refusal) return refusal;
    const device = deviceOf(f, 'stegoseal-attempt-v3', ['stegoseal-attempt-v3', f.carrier_handle_b64,
      f.attempt_id, f.attempt_token_b64, f.open_verify_key_b64, f.kill_verify_key_b64]);
    if (device.refusal) return device.refusal;
    if (!record) return coded(404, 'CARRIER_UNKNOWN', 'no such carrier');
    if (record.fingerprint !== device.fingerprint) {
      return coded(403, 'DEVICE_MISMATCH', 'this carrier is bound to another device');
    }
    if (!(f.attempt_id in record.attempts)) return coded(404, 'ATTEMPT_UNKNOWN', 'no such unlock attempt');
    const token = decodeB64Strict(f.attempt_token_b64);
    const openKey = decodeB64Strict(f.open_verify_key_b64);
    const killKey = decodeB64Strict(f.kill_verify_key_b64);
    if (!token || !openKey || openKey.length !== 32 || !killKey || killKey.length !== 32) {
      return coded(400, 'BAD_REQUEST', 'token or key malformed');
    }
    // The message is what the client signed; the keys that judge it are the enrolled ones.
    const message = attemptMessage(handle, f.attempt_id, openKey, killKey);
    let outcome = record.attempts[f.attempt_id];
    if (outcome === null) {
      if (ed25519Verifies(decodeB64Strict(record.kill_verify_key_b64), message, token)) {
        outcome = 'killed';
        record.revoked = true;
      } else if (ed25519Verifies(decodeB64Strict(record.open_verify_key_b64), message, token)) {
        outcome = 'opened';
      } else {
        outcome = 'failed';
        record.failed_attempts += 1;
      }
      record.attempts[f.attempt_id] = outcome;
      store.put(record);
    }
    return reply(DOMAINS.placeholder, {
      purpose: DOMAINS.placeholder.purpose, server_time: serverTime(), binding_id: device.fingerprint,
      status: outcome, carrier_handle_b64: f.carrier_handle_b64, attempt_id: f.attempt_id,
    }, script);
  }

  function rebindChallenge(body, script) {
    const read = readRequest(body, [['carrier_handle_b64', 'text'], ['device_binding_proof', 'text'],
      ['client_nonce', 'text']]);
    if (read.error) return coded(400, 'BAD_REQUEST', read.error);
    const f = read.fields;
    const { handle, record, refusal } = carrierOf(f);
    if (refusal) return refusal;
    const device = deviceOf(f, 'stegoseal-rebind-challenge-v2', ['rebind-challenge', f.carrier_handle_b64, f.client_nonce]);
    if (device.refusal) return device.refusal;
    if (!record) return coded(404, 'CARRIER_UNKNOWN', 'no such carrier');
    const payload = {
      purpose: DOMAINS.rebind.purpose, client_nonce: f.client_nonce, server_time: serverTime(),
      binding_id: device.fingerprint, status: 'challenge', carrier_handle_b64: f.carrier_handle_b64,
    };
    const forced = script?.force_status;
    if (record.revoked || forced === 'refused' || forced === 'rebound') {
      payload.status = forced ?? 'refused';
    } else {
      const secret = crypto.randomBytes(32);
      const generation = script?.force_generation !== undefined ? BigInt(script.force_generation) : REBIND_CHALLENGE_GENERATION;
      payload.wrapped_challenge_b64 = b64(wrapGenerationShare(secret,
        decodeB64Strict(record.device_encryption_pubkey_b64), handle, generation));
      record.rebind = { secret_b64: b64(secret), client_nonce: f.client_nonce, fingerprint: device.fingerprint };
      store.put(record);
    }
    return reply(DOMAINS.rebind, payload, script);
  }

  function rebindComplete(body, script) {
    const read = readRequest(body, [['carrier_handle_b64', 'text'], ['device_binding_proof', 'text'],
      ['client_nonce', 'text'], ['proof_b64', 'text']]);
    if (read.error) return coded(400, 'BAD_REQUEST', read.error);
    const f = read.fields;
    const { handle, record, refusal } = carrierOf(f);
    if (refusal) return refusal;
    const device = deviceOf(f, 'stegoseal-rebind-complete-v2',
      ['rebind-complete', f.carrier_handle_b64, f.client_nonce, f.proof_b64]);
    if (device.refusal) return device.refusal;
    if (!record) return coded(404, 'CARRIER_UNKNOWN', 'no such carrier');
    let status = 'refused';
    const pending = record.rebind;
    const proof = decodeB64Strict(f.proof_b64);
    if (!record.revoked && pending && pending.client_nonce === f.client_nonce &&
        pending.fingerprint === device.fingerprint && proof && proof.length === 32) {
      const expected = rebindProof(decodeB64Strict(pending.secret_b64), handle,
        Buffer.from(f.client_nonce, 'utf8'), Buffer.from(pending.fingerprint, 'utf8'));
      if (crypto.timingSafeEqual(expected, proof)) {
        status = 'rebound';
        record.fingerprint = pending.fingerprint;
      }
    }
    // A challenge is good for one completion, right or wrong.
    if (pending) {
      record.rebind = null;
      store.put(record);
    }
    if (script?.force_status) status = script.force_status;
    return reply(DOMAINS.rebind, {
      purpose: DOMAINS.rebind.purpose, client_nonce: f.client_nonce, server_time: serverTime(),
      binding_id: device.fingerprint, status, carrier_handle_b64: f.carrier_handle_b64,
    }, script);
  }

  // Calls the program can make but whose answers it never reads: logged, answered signed.
  function placeholder(body, script) {
    let nonce = '';
    try {
      const parsed = JSON.parse(body);
      if (typeof parsed?.client_nonce === 'string') nonce = parsed.client_nonce;
    } catch {
      return coded(400, 'BAD_REQUEST', 'body is not JSON');
    }
    return reply(DOMAINS.placeholder, {
      purpose: DOMAINS.placeholder.purpose, client_nonce: nonce, server_time: serverTime(), status: 'recorded',
    }, script);
  }

  const updates = createUpdateService({
    loadKey: loadOrCreateKey, keysDir, coded, serverTime, signer,
  });

  const routes = {
    '/api/v1/check-update': (body, script) => updates.checkUpdate(body, script),
    '/api/v2/stegoseal/carriers/enroll': enroll,
    '/api/v2/stegoseal/carriers/unlock': unlock,
    '/api/v3/stegoseal/carriers/unlock': unlock,
    '/api/v3/stegoseal/carriers/attempt': attemptV3,
    '/api/v2/stegoseal/carriers/rebind/challenge': rebindChallenge,
    '/api/v2/stegoseal/carriers/rebind/complete': rebindComplete,
    '/api/v2/stegoseal/carriers/attempt': placeholder,
    '/api/v2/stegoseal/failures/prepare': placeholder,
    '/api/v2/stegoseal/failures/commit': placeholder,
  };

  // ---- HTTP ----

  function readBody(req, limit) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (chunk) => {
        size += chunk.length;
        if (size > limit) {
          reject(new Error('request body too large'));
          req.destroy();
          return;
        }
        chunks.push(chunk);
      });
      req.on('end', () => resolve(Buffer.concat(chunks)));
      req.on('error', reject);
    });
  }

  function sendJson(res, status, json, headers = {}) {
    const text = JSON.stringify(json);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
    res.end(text);
  }

  // A body of exactly `size` bytes: where it fits, a well-formed signed reply padded with an
  // extra member, so that a size test also passes the reply reader; else filler.
  function sizedBody(size, script) {
    const signed = signedReply(DOMAINS.placeholder, {
      purpose: DOMAINS.placeholder.purpose, client_nonce: '', server_time: serverTime(), status: 'padding',
    }, signer(script));
    const head = `{"signed_payload":${JSON.stringify(signed.signed_payload)},"signature_b64":"${signed.signature_b64}","padding":"`;
    const tail = '"}';
    if (size >= head.length + tail.length) {
      return Buffer.concat([Buffer.from(head), Buffer.alloc(size - head.length - tail.length, 'a'), Buffer.from(tail)]);
    }
    return Buffer.alloc(size, 'a');
  }

  function sendScripted(res, script) {
    const headers = { ...(script.headers ?? {}) };
    let body;
    if (script.body_size !== undefined) body = sizedBody(script.body_size, script);
    else body = Buffer.from(typeof script.body === 'string' ? script.body : JSON.stringify(script.body ?? ''));
    if (typeof script.body !== 'string' && script.body !== undefined && !headers['content-type']) {
      headers['content-type'] = 'application/json';
    }
    if (!script.chunked) headers['content-length'] = body.length;
    res.writeHead(script.status, headers);
    // In pieces, so that a chunked answer really arrives in several chunks.
    for (let at = 0; at < body.length; at += 65536) res.write(body.subarray(at, at + 65536));
    res.end();
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function apiHandler(serverName) {
    return async (req, res) => {
      let body;
      try {
        body = await readBody(req, REQUEST_BODY_LIMIT);
      } catch {
        if (!res.headersSent) sendJson(res, 413, { code: 'TOO_LARGE', message: 'request body too large' });
        return;
      }
      const url = new URL(req.url, 'https://stand-in');
      const entry = {
        seq: ++sequence, time: new Date().toISOString(), server: serverName, method: req.method,
        path: url.pathname, headers: req.headers, body: body.toString('utf8'),
      };
      log.push(entry);
      fs.appendFile(logFile, JSON.stringify(entry) + '\n', { mode: 0o600 }, () => {});
      const script = takeScript(url.pathname);
      if (script?.delay_ms) await sleep(script.delay_ms);
      if (script?.drop) {
        req.socket.destroy();
        return;
      }
      if (script?.status !== undefined) {
        sendScripted(res, script);
        return;
      }
      // The two artifact sources answer with raw bytes.
      if (req.method === 'GET' && url.pathname.startsWith('/updates/')) {
        updates.downloadHost(req, res, url.pathname.slice('/updates/'.length));
        return;
      }
      if (req.method === 'POST' && url.pathname === '/api/v1/download-update') {
        updates.downloadUpdate(req, res, body.toString('utf8'));
        return;
      }
      const route = routes[url.pathname];
      if (!route || req.method !== 'POST') {
        sendJson(res, 404, { code: 'NOT_FOUND', message: `no call ${req.method} ${url.pathname}` });
        return;
      }
      let answer;
      try {
        answer = route(body.toString('utf8'), script);
      } catch (e) {
        answer = { status: 500, json: { message: `stand-in failure: ${e.message}` } };
      }
      sendJson(res, answer.status, answer.json);
    };
  }

  function controlHandler() {
    return async (req, res) => {
      let body;
      try {
        body = (await readBody(req, REQUEST_BODY_LIMIT)).toString('utf8');
      } catch {
        sendJson(res, 413, { error: 'too large' });
        return;
      }
      const url = new URL(req.url, 'http://control');
      try {
        if (req.method === 'POST' && url.pathname === '/script') {
          const script = JSON.parse(body);
          if (typeof script.path !== 'string') throw new Error('script needs a path');
          const queue = scripts.get(script.path) ?? [];
          queue.push({ ...script, remaining: script.count ?? 1 });
          scripts.set(script.path, queue);
          sendJson(res, 200, { ok: true });
        } else if (req.method === 'POST' && url.pathname === '/update') {
          sendJson(res, 200, updates.configure(JSON.parse(body)));
        } else if (req.method === 'POST' && url.pathname === '/reset') {
          scripts.clear();
          log.length = 0;
          sendJson(res, 200, { ok: true });
        } else if (req.method === 'GET' && url.pathname === '/log') {
          sendJson(res, 200, log);
        } else if (req.method === 'GET' && url.pathname === '/carriers') {
          sendJson(res, 200, store.summary());
        } else if (req.method === 'GET' && url.pathname === '/info') {
          sendJson(res, 200, info);
        } else {
          sendJson(res, 404, { error: 'unknown control call' });
        }
      } catch (e) {
        sendJson(res, 400, { error: e.message });
      }
    };
  }

  const listen = (server, port) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port ?? 0, '127.0.0.1', () => resolve(server.address().port));
  });
  const tlsOptions = (pair) => ({ ...pair, minVersion: 'TLSv1.2', ALPNProtocols: ['http/1.1'] });
  const servers = {
    api: https.createServer(tlsOptions(certs.api), apiHandler('api')),
    other_name: https.createServer(tlsOptions(certs.other), apiHandler('other_name')),
    untrusted: https.createServer(tlsOptions(certs.untrusted), apiHandler('untrusted')),
    control: http.createServer(controlHandler()),
  };
  const ports = {
    api: await listen(servers.api, options.port),
    other_name: await listen(servers.other_name),
    untrusted: await listen(servers.untrusted),
    control: await listen(servers.control, options.controlPort),
  };

  const config = {
    connect_to: [`${apiHost}:443:127.0.0.1:${ports.api}`, `${downloadHost}:443:127.0.0.1:${ports.api}`],
    ca_file: certs.caFile,
    server_public_keys_b64: [publicB64(keys.primary), publicB64(keys.second)],
    time_scale: options.timeScale ?? 1,
    ...updates.publicConfig(),
  };
  const configDir = options.configDir;
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const configFile = path.join(configDir, 'net.json');
  writeFileAtomic(configFile, JSON.stringify(config, null, 2) + '\n');

  const info = {
    ready: true,
    api_host: apiHost,
    download_host: downloadHost,
    other_host: otherHost,
    api_port: ports.api,
    other_name_port: ports.other_name,
    untrusted_port: ports.untrusted,
    control_port: ports.control,
    ca_file: certs.caFile,
    untrusted_ca_file: certs.untrustedCaFile,
    config_file: configFile,
    config,
    wrong_public_key_b64: publicB64(keys.wrong),
  };

  return {
    info,
    close: () => Promise.all(Object.values(servers).map((s) => new Promise((resolve) => {
      s.closeAllConnections?.();
      s.close(() => resolve());
    }))),
  };
}

// ---- Command line ------------------------------------------------------------------------------

function parseArgs(argv) {
  const options = {};
  const take = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i += 2) {
    switch (argv[i]) {
      case '--state': options.stateDir = take(i); break;
      case '--config-dir': options.configDir = take(i); break;
      case '--api-host': options.apiHost = take(i); break;
      case '--download-host': options.downloadHost = take(i); break;
      case '--other-host': options.otherHost = take(i); break;
      case '--port': options.port = Number(take(i)); break;
      case '--control-port': options.controlPort = Number(take(i)); break;
      case '--time-scale': options.timeScale = Number(take(i)); break;
      case '--exit-with-stdin': options.exitWithStdin = true; i -= 1; break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  if (!options.stateDir) throw new Error('--state is required');
  if (!options.configDir) {
    const configHome = process.env.XDG_CONFIG_HOME || path.join(process.env.HOME ?? '.', '.config');
    options.configDir = path.join(configHome, 'vornakite-test');
  }
  return options;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let standin;
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
    standin = await start(options);
  } catch (e) {
    process.stderr.write(`standin-maker: ${e.message}\n`);
    process.exit(2);
  }
  // One line that the starter waits for: everything it needs to reach the stand-in.
  process.stdout.write(JSON.stringify(standin.info) + '\n');
  const stop = () => standin.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.exitWithStdin) {
    // The starter holds the other end of standard input; its going away ends the stand-in.
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}
