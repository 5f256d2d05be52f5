// The stand-in against a client written from the published forms: enrolment, unlock, attempt
// reports and rebind round trips, and the control port's scripted answers.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { blake3 } from '@noble/hashes/blake3.js';

import { start } from '../server.mjs';
import {
  DOMAINS, REBIND_CHALLENGE_GENERATION, attemptMessage, b64, bindingText, decodeB64Strict,
  ed25519PublicFromRaw, rawPublic, rebindProof, taggedBlake3Hex, unwrapGenerationShare,
} from '../lib/wire.mjs';

let standin;
let info;
let ca;
let tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-test-'));
  standin = await start({ stateDir: path.join(tmp, 'state'), configDir: path.join(tmp, 'config') });
  info = standin.info;
  ca = fs.readFileSync(info.ca_file);
});

after(async () => {
  await standin.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

function post(urlPath, body, { port = info.api_port, host = info.api_host, trust = ca } = {}) {
  return new Promise((resolve, reject) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const req = https.request({
      host: '127.0.0.1', port, servername: host, ca: trust, method: 'POST', path: urlPath, agent: false,
      headers: { host, 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let json;
        try {
          json = JSON.parse(raw.toString('utf8'));
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, raw, json });
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

function control(method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: info.control_port, method, path: urlPath }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// ---- A client as the program is one ----

class Device {
  constructor() {
    this.key = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const jwk = this.key.publicKey.export({ format: 'jwk' });
    this.point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
    this.fingerprint = Buffer.from(blake3(this.point)).toString('hex');
  }
  proof(label, text) {
    const challenge = taggedBlake3Hex(label, text);
    const signature = crypto.sign('sha256', Buffer.from(`vornakite-device-binding-v1:${challenge}`),
      { key: this.key.privateKey, dsaEncoding: 'der' });
    return JSON.stringify({
      version: 'vornakite_bind_v3', alg: 'ecdsa-p256', device_pubkey_b64: b64(this.point), challenge,
      signature_b64: b64(signature),
    });
  }
}

class Carrier {
  constructor() {
    this.handle = crypto.randomBytes(32);
    this.handleB64 = b64(this.handle);
    this.encryption = crypto.generateKeyPairSync('x25519');
    this.open = crypto.generateKeyPairSync('ed25519');
    this.kill = crypto.generateKeyPairSync('ed25519');
  }
}

const nonce = () => b64(crypto.randomBytes(32));

// The verifier of a signed reply: signature under one pinned key, then the payload's bindings.
function verified(answer, domain, { nonce: expectedNonce, device, carrier, keyIndex = 0 }) {
  assert.equal(answer.status, 200, answer.raw.toString());
  const { signed_payload: text, signature_b64: sig } = answer.json;
  const key = ed25519PublicFromRaw(decodeB64Strict(info.config.server_public_keys_b64[keyIndex]));
  assert.ok(crypto.verify(null, Buffer.concat([Buffer.from(domain.prefix), Buffer.from(text)]), key,
    decodeB64Strict(sig)), 'signature verifies under the pinned key');
  const payload = JSON.parse(text);
  assert.equal(payload.purpose, domain.purpose);
  if (expectedNonce !== undefined) assert.equal(payload.client_nonce, expectedNonce);
  assert.equal(payload.binding_id, device.fingerprint);
  assert.equal(payload.carrier_handle_b64, carrier.handleB64);
  assert.match(text, /"server_time":\d+/);
  return { payload, text };
}

function enrollBody(carrier, device, idempotencyKey = nonce(), clientNonce = nonce()) {
  const fields = {
    carrier_handle_b64: carrier.handleB64,
    device_encryption_pubkey_b64: b64(rawPublic(carrier.encryption.publicKey)),
    client_nonce: clientNonce,
    idempotency_key: idempotencyKey,
  };
  const text = bindingText([fields.carrier_handle_b64, fields.device_encryption_pubkey_b64, fields.client_nonce,
    fields.idempotency_key]);
  return {
    carrier_handle_b64: fields.carrier_handle_b64,
    device_encryption_pubkey_b64: fields.device_encryption_pubkey_b64,
    device_binding_proof: device.proof('stegoseal-enroll-v2', text),
    client_nonce: fields.client_nonce,
    idempotency_key: fields.idempotency_key,
    open_verify_key_b64: b64(rawPublic(carrier.open.publicKey)),
    kill_verify_key_b64: b64(rawPublic(carrier.kill.publicKey)),
  };
}

// The unlock body written as the program writes it: members in order, generation as a number.
function unlockBody(carrier, device, generation, clientNonce = nonce()) {
  const text = bindingText([carrier.handleB64, generation, clientNonce]);
  return `{"carrier_handle_b64":${JSON.stringify(carrier.handleB64)},"generation":${generation},` +
    `"device_binding_proof":${JSON.stringify(device.proof('stegoseal-unlock-v3', text))},` +
    `"client_nonce":${JSON.stringify(clientNonce)}}`;
}

function attemptBody(carrier, device, attemptId, signingKey) {
  const openKey = rawPublic(carrier.open.publicKey);
  const killKey = rawPublic(carrier.kill.publicKey);
  const token = crypto.sign(null, attemptMessage(carrier.handle, attemptId, openKey, killKey), signingKey);
  const fields = [carrier.handleB64, attemptId, b64(token), b64(openKey), b64(killKey)];
  return {
    carrier_handle_b64: carrier.handleB64,
    device_binding_proof: device.proof('stegoseal-attempt-v3', bindingText(['stegoseal-attempt-v3', ...fields])),
    attempt_id: attemptId,
    attempt_token_b64: b64(token),
    open_verify_key_b64: b64(openKey),
    kill_verify_key_b64: b64(killKey),
  };
}

async function enrolled() {
  const carrier = new Carrier();
  const device = new Device();
  const body = enrollBody(carrier, device);
  const answer = await post('/api/v2/stegoseal/carriers/enroll', body);
  const { payload } = verified(answer, DOMAINS.enroll, { nonce: body.client_nonce, device, carrier });
  const share = unwrapGenerationShare(carrier.encryption.privateKey, carrier.handle, 0n,
    decodeB64Strict(payload.wrapped_share_b64));
  return { carrier, device, share, body };
}

async function unlockV3(carrier, device, generation = 0n) {
  const clientNonce = nonce();
  const answer = await post('/api/v3/stegoseal/carriers/unlock', unlockBody(carrier, device, generation, clientNonce));
  return { answer, clientNonce };
}

describe('enrolment', () => {
  test('gives generation 0 and a share wrapped to the carrier key; a retry gives the same share', async () => {
    const { carrier, device, share, body } = await enrolled();
    assert.equal(share.length, 32);
    const again = await post('/api/v2/stegoseal/carriers/enroll', body);
    const { payload } = verified(again, DOMAINS.enroll, { nonce: body.client_nonce, device, carrier });
    assert.equal(payload.status, 'active');
    assert.match(again.json.signed_payload, /"generation":0/);
    assert.deepEqual(unwrapGenerationShare(carrier.encryption.privateKey, carrier.handle, 0n,
      decodeB64Strict(payload.wrapped_share_b64)), share);

    const other = await post('/api/v2/stegoseal/carriers/enroll', enrollBody(carrier, device));
    assert.equal(other.status, 409);
    assert.equal(other.json.code, 'CARRIER_ALREADY_ENROLLED');
  });

  test('refuses a proof made over other fields', async () => {
    const body = enrollBody(new Carrier(), new Device());
    body.client_nonce = nonce();
    const answer = await post('/api/v2/stegoseal/carriers/enroll', body);
    assert.equal(answer.status, 403);
    assert.equal(answer.json.code, 'DEVICE_PROOF_INVALID');
  });
});

describe('unlock', () => {
  test('releases the share with a v3 attempt id; both paths accept the same body', async () => {
    const { carrier, device, share } = await enrolled();
    for (const urlPath of ['/api/v3/stegoseal/carriers/unlock', '/api/v2/stegoseal/carriers/unlock']) {
      const clientNonce = nonce();
      const answer = await post(urlPath, unlockBody(carrier, device, 0n, clientNonce));
      const { payload } = verified(answer, DOMAINS.unlock, { nonce: clientNonce, device, carrier });
      assert.equal(payload.status, 'active');
      assert.equal(payload.generation, 0);
      assert.match(payload.attempt_id, /^v3:/);
      assert.ok(payload.attempt_id.length >= 3 && payload.attempt_id.length <= 128);
      assert.deepEqual(unwrapGenerationShare(carrier.encryption.privateKey, carrier.handle, 0n,
        decodeB64Strict(payload.wrapped_share_b64)), share);
    }
  });

  test('another generation is stale, another device a coded 403, an unknown carrier a coded 404', async () => {
    const { carrier, device } = await enrolled();
    const stale = await unlockV3(carrier, device, (1n << 64n) - 1n);
    const { payload } = verified(stale.answer, DOMAINS.unlock, { nonce: stale.clientNonce, device, carrier });
    assert.equal(payload.status, 'stale');
    assert.match(stale.answer.json.signed_payload, /"generation":18446744073709551615/);
    assert.equal(payload.wrapped_share_b64, undefined);
    assert.equal(payload.attempt_id, undefined);

    const stranger = await unlockV3(carrier, new Device());
    assert.equal(stranger.answer.status, 403);
    assert.equal(stranger.answer.json.code, 'DEVICE_MISMATCH');
    const unknown = await unlockV3(new Carrier(), device);
    assert.equal(unknown.answer.status, 404);
    assert.equal(unknown.answer.json.code, 'CARRIER_UNKNOWN');
  });
});

describe('attempt reports', () => {
  test('count a wrong token once per attempt; the kill key revokes', async () => {
    const { carrier, device } = await enrolled();
    const attemptId = async () => verified((await unlockV3(carrier, device)).answer, DOMAINS.unlock,
      { device, carrier }).payload.attempt_id;
    const stranger = crypto.generateKeyPairSync('ed25519');
    const report = async (id, key) => post('/api/v3/stegoseal/carriers/attempt', attemptBody(carrier, device, id, key));
    const state = async () => (await control('GET', '/carriers'))[carrier.handleB64];

    const first = await attemptId();
    assert.equal((await report(first, stranger.privateKey)).status, 200);
    assert.equal((await report(first, stranger.privateKey)).status, 200);
    assert.equal((await state()).failed_attempts, 1);
    assert.equal((await state()).attempts[first], 'failed');

    const second = await attemptId();
    await report(second, carrier.open.privateKey);
    assert.equal((await state()).attempts[second], 'opened');
    assert.equal((await state()).failed_attempts, 1);

    const unknown = await report('v3:never-issued', carrier.open.privateKey);
    assert.equal(unknown.status, 404);
    assert.equal(unknown.json.code, 'ATTEMPT_UNKNOWN');

    await report(await attemptId(), carrier.kill.privateKey);
    assert.equal((await state()).revoked, true);
    const after = await unlockV3(carrier, device);
    assert.equal(verified(after.answer, DOMAINS.unlock, { device, carrier }).payload.status, 'revoked');
  });
});

describe('rebind', () => {
  test('moves the carrier to the device that proves the unwrapped challenge', async () => {
    const { carrier, device: oldDevice } = await enrolled();
    const device = new Device();
    const clientNonce = nonce();
    const challengeText = bindingText(['rebind-challenge', carrier.handleB64, clientNonce]);
    const challenge = await post('/api/v2/stegoseal/carriers/rebind/challenge', {
      carrier_handle_b64: carrier.handleB64,
      device_binding_proof: device.proof('stegoseal-rebind-challenge-v2', challengeText),
      client_nonce: clientNonce,
    });
    const { payload } = verified(challenge, DOMAINS.rebind, { nonce: clientNonce, device, carrier });
    assert.equal(payload.status, 'challenge');
    const wrapped = decodeB64Strict(payload.wrapped_challenge_b64);
    assert.throws(() => unwrapGenerationShare(carrier.encryption.privateKey, carrier.handle, 0n, wrapped));
    const secret = unwrapGenerationShare(carrier.encryption.privateKey, carrier.handle,
      REBIND_CHALLENGE_GENERATION, wrapped);

    const complete = async (proof) => {
      const proofB64 = b64(proof);
      const text = bindingText(['rebind-complete', carrier.handleB64, clientNonce, proofB64]);
      return post('/api/v2/stegoseal/carriers/rebind/complete', {
        carrier_handle_b64: carrier.handleB64,
        device_binding_proof: device.proof('stegoseal-rebind-complete-v2', text),
        client_nonce: clientNonce,
        proof_b64: proofB64,
      });
    };
    const proof = rebindProof(secret, carrier.handle, Buffer.from(clientNonce), Buffer.from(device.fingerprint));
    const done = verified(await complete(proof), DOMAINS.rebind, { nonce: clientNonce, device, carrier });
    assert.equal(done.payload.status, 'rebound');
    assert.equal(done.payload.wrapped_challenge_b64, undefined);

    assert.equal(verified((await unlockV3(carrier, device)).answer, DOMAINS.unlock, { device, carrier })
      .payload.status, 'active');
    assert.equal((await unlockV3(carrier, oldDevice)).answer.status, 403);
    // The challenge was used up.
    assert.equal(verified(await complete(proof), DOMAINS.rebind, { nonce: clientNonce, device, carrier })
      .payload.status, 'refused');
  });
});

describe('control port', () => {
  test('scripted status, sizes, key choice and forced answers reach the next calls of a path', async () => {
    const { carrier, device } = await enrolled();
    const path3 = '/api/v3/stegoseal/carriers/unlock';
    await control('POST', '/reset');

    await control('POST', '/script', { path: path3, count: 3, status: 503, body: 'busy' });
    for (let i = 0; i < 3; ++i) assert.equal((await unlockV3(carrier, device)).answer.status, 503);
    assert.equal((await unlockV3(carrier, device)).answer.status, 200);

    await control('POST', '/script', { path: path3, status: 301, headers: { location: 'https://elsewhere.invalid/' } });
    const moved = (await unlockV3(carrier, device)).answer;
    assert.equal(moved.status, 301);
    assert.equal(moved.headers.location, 'https://elsewhere.invalid/');

    for (const chunked of [false, true]) {
      await control('POST', '/script', { path: path3, status: 200, body_size: 2097153, chunked });
      const big = (await unlockV3(carrier, device)).answer;
      assert.equal(big.raw.length, 2097153);
      assert.equal(big.headers['content-length'], chunked ? undefined : '2097153');
      assert.equal(typeof big.json.signed_payload, 'string');
    }

    await control('POST', '/script', { path: path3, sign: 'second' });
    const second = await unlockV3(carrier, device);
    verified(second.answer, DOMAINS.unlock, { nonce: second.clientNonce, device, carrier, keyIndex: 1 });
    assert.throws(() => verified(second.answer, DOMAINS.unlock, { device, carrier, keyIndex: 0 }));

    await control('POST', '/script', { path: path3, sign: 'wrong' });
    const wrong = await unlockV3(carrier, device);
    for (const keyIndex of [0, 1]) assert.throws(() => verified(wrong.answer, DOMAINS.unlock, { device, carrier, keyIndex }));

    await control('POST', '/script', { path: path3, force_status: 'stale', force_generation: '7' });
    const forced = verified((await unlockV3(carrier, device)).answer, DOMAINS.unlock, { device, carrier }).payload;
    assert.equal(forced.status, 'stale');
    assert.equal(forced.generation, 7);

    await control('POST', '/script', { path: path3, drop: true });
    await assert.rejects(unlockV3(carrier, device));

    await control('POST', '/script', { path: path3, delay_ms: 300 });
    const started = Date.now();
    assert.equal((await unlockV3(carrier, device)).answer.status, 200);
    assert.ok(Date.now() - started >= 290);

    const log = await control('GET', '/log');
    assert.ok(log.length >= 10);
    assert.ok(log.every((entry) => entry.path === path3 && entry.method === 'POST'));
  });

  test('the other listeners fail the name check and the trust check', async () => {
    const { carrier, device } = await enrolled();
    const body = unlockBody(carrier, device, 0n);
    await assert.rejects(post('/api/v3/stegoseal/carriers/unlock', body, { port: info.other_name_port }),
      /altnames|Hostname/);
    await assert.rejects(post('/api/v3/stegoseal/carriers/unlock', body, { port: info.untrusted_port }),
      /self.signed|unable to (get|verify)/i);
    const config = JSON.parse(fs.readFileSync(info.config_file, 'utf8'));
    assert.deepEqual(Object.keys(config), ['connect_to', 'ca_file', 'server_public_keys_b64', 'time_scale',
      'update_manifest_public_key_b64', 'release_se_keys', 'release_hw_keys']);
    assert.equal(config.connect_to[0], `${info.api_host}:443:127.0.0.1:${info.api_port}`);
  });
});
