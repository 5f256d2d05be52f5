// The update calls of the maker stand-in: the signed update check, the artifact from the API host
// and from the download host, release signatures of its own, and switches that make each answer
// go wrong on purpose. Configured through the control port (POST /update, see README.md).

import crypto from 'node:crypto';
import fs from 'node:fs';

import { blake3 } from '@noble/hashes/blake3.js';

import { b64, hex, payloadText, verifyDeviceProof } from './wire.mjs';

const CHECK_PREFIX = 'vornakite-check-update-envelope-v2:';
const MANIFEST_PREFIX = 'vornakite-update-manifest-v2:';
const SK_TYPE = 'sk-ecdsa-sha2-nistp256@openssh.com';
export const RELEASE_APPLICATION = 'ssh:vornakite-release';

const sha256b64 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('base64');

function sshString(bytes) {
  const data = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes, 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  return Buffer.concat([length, data]);
}

function mpint(bytes) {
  let start = 0;
  while (start < bytes.length && bytes[start] === 0) start += 1;
  const body = bytes.subarray(start);
  return body.length > 0 && body[0] & 0x80 ? Buffer.concat([Buffer.from([0]), body]) : body;
}

function p256Point(privateKey) {
  const jwk = crypto.createPublicKey(privateKey).export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
}

export function releaseMessage(platform, version, hashHex) {
  return `vornakite-release-v1\nplatform=${platform.trim()}\nversion=${version.trim()}\nblake3=${hashHex.trim().toLowerCase()}\n`;
}

// "se-p256": DER ECDSA-SHA256 over the message, in base64.
export function seP256Signature(key, message) {
  return crypto.sign('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'der' }).toString('base64');
}

function skKeyBlob(key, application) {
  return Buffer.concat([sshString(SK_TYPE), sshString('nistp256'), sshString(p256Point(key)), sshString(application)]);
}

export function hardwareKeyLine(key) {
  return `${SK_TYPE} ${skKeyBlob(key, RELEASE_APPLICATION).toString('base64')} release@stand-in`;
}

// An armoured SSHSIG as a P-256 security key would make it (user presence set).
export function sshsigSignature(key, message, hashAlgorithm = 'sha256') {
  const hash = crypto.createHash(hashAlgorithm).update(message, 'utf8').digest();
  const signedData = Buffer.concat([Buffer.from('SSHSIG'), sshString('vornakite-release'), sshString(''),
    sshString(hashAlgorithm), sshString(hash)]);
  const flags = Buffer.from([1]);
  const counter = Buffer.from([0, 0, 0, 42]);
  const presented = Buffer.concat([crypto.createHash('sha256').update(RELEASE_APPLICATION).digest(), flags, counter,
    crypto.createHash('sha256').update(signedData).digest()]);
  const rs = crypto.sign('sha256', presented, { key, dsaEncoding: 'ieee-p1363' });
  const ecdsa = Buffer.concat([sshString(mpint(rs.subarray(0, 32))), sshString(mpint(rs.subarray(32)))]);
  const skSignature = Buffer.concat([sshString(SK_TYPE), sshString(ecdsa), flags, counter]);
  const version = Buffer.alloc(4);
  version.writeUInt32BE(1);
  const blob = Buffer.concat([Buffer.from('SSHSIG'), version, sshString(skKeyBlob(key, RELEASE_APPLICATION)),
    sshString('vornakite-release'), sshString(''), sshString(hashAlgorithm), sshString(skSignature)]);
  const body = blob.toString('base64').match(/.{1,70}/g).join('\n');
  return `-----BEGIN SSH SIGNATURE-----\n${body}\n-----END SSH SIGNATURE-----\n`;
}

export function createUpdateService({ loadKey, keysDir, coded, serverTime, signer }) {
  const manifestKey = loadKey(`${keysDir}/manifest.pem`, 'ed25519');
  const wrongKey = crypto.generateKeyPairSync('ed25519').privateKey;
  const enclaveKey = loadKey(`${keysDir}/release-se.pem`, 'ec');
  const securityKey = loadKey(`${keysDir}/release-sk.pem`, 'ec');
  let offer = null;  // the configured update, or none (up to date)

  const artifactSize = () => (offer.artifact_file ? fs.statSync(offer.artifact_file).size : offer.artifact.length);

  function configure(config) {
    if (config.artifact_b64 === undefined && config.artifact_file === undefined) {
      offer = { ...config, none: true };
      return { ok: true };
    }
    offer = { ...config };
    if (config.artifact_b64 !== undefined) offer.artifact = Buffer.from(config.artifact_b64, 'base64');
    if (!offer.artifact_hash_hex) {
      const bytes = offer.artifact ?? fs.readFileSync(offer.artifact_file);
      offer.artifact_hash_hex = hex(blake3(bytes));
    }
    return { ok: true, artifact_hash_hex: offer.artifact_hash_hex };
  }

  function manifestText(platform) {
    const version = offer.version ?? '2.0.0';
    const manifest = { version, sha256_blake3: offer.artifact_hash_hex };
    const message = releaseMessage(offer.release_platform ?? platform, offer.release_version ?? version,
      offer.artifact_hash_hex);
    const formats = offer.release_signatures ?? ['sshsig', 'se-p256'];
    if (Array.isArray(formats)) {
      manifest.release_signatures = formats.map((f) => (typeof f === 'object' ? f
        : f === 'sshsig' ? { format: 'sshsig', signature: sshsigSignature(securityKey, message) }
          : { format: 'se-p256', signature: seP256Signature(enclaveKey, message) }));
    }
    Object.assign(manifest, offer.manifest_extra ?? {});
    return JSON.stringify(manifest);
  }

  function checkUpdate(body, script) {
    let request;
    try {
      request = JSON.parse(body.replace(/"current_counter"\s*:\s*([0-9]+)/, '"current_counter":"$1"'));
    } catch {
      return coded(400, 'BAD_REQUEST', 'body is not JSON');
    }
    const { current_counter: counter, device_binding_proof: proof, app_version: appVersion, platform, channel,
      client_nonce: nonce } = request ?? {};
    if (typeof counter !== 'string' || typeof appVersion !== 'string' || typeof platform !== 'string' ||
        typeof channel !== 'string' || (nonce !== undefined && typeof nonce !== 'string')) {
      return coded(400, 'BAD_REQUEST', 'check-update body malformed');
    }
    // The challenge rebuilt from the request's own fields.
    let challenge = `||${counter}|${appVersion}|${platform}|${channel}`;
    if (nonce && nonce.trim() !== '') challenge += `|${nonce.trim()}`;
    const checked = verifyDeviceProof(proof ?? '', 'check_update', challenge);
    if (checked.error) return coded(403, 'DEVICE_PROOF_INVALID', checked.error);

    const tamper = offer?.tamper;
    const answer = { update_available: false };
    const payload = {
      purpose: 'vornakite_check_update_v2', client_nonce: tamper === 'nonce_other' ? 'x'.repeat(64) : nonce ?? '',
      server_time: serverTime(), binding_id: checked.fingerprint, counter_checkpoint: BigInt(counter),
      update_available: false,
    };
    if (offer && !offer.none) {
      answer.update_available = offer.available ?? true;
      answer.update_manifest = manifestText(platform);
      if (offer.seal !== false) {
        const expires = offer.expires_at !== undefined ? BigInt(offer.expires_at)
          : serverTime() + (tamper === 'manifest_expired' ? 0n : 600n);
        const sealPayload = {
          purpose: 'vornakite_update_manifest_v2', monotonic_version: BigInt(offer.monotonic_version ?? 1),
          authorized_binary_hash_hex: offer.artifact_hash_hex, expires_at: expires,
          client_nonce: tamper === 'manifest_other_nonce' ? 'y'.repeat(64) : nonce ?? '',
        };
        if (offer.artifact_size_bytes !== null) {
          sealPayload.artifact_size_bytes = BigInt(offer.artifact_size_bytes ?? artifactSize());
        }
        const sealText = payloadText(sealPayload);
        const sealKey = tamper === 'manifest_key_wrong' ? wrongKey : manifestKey;
        const signature = crypto.sign(null, Buffer.from(MANIFEST_PREFIX + sealText, 'utf8'), sealKey);
        answer.pending_manifest_seal = JSON.stringify({ signed_payload: sealText, signature_b64: b64(signature) });
      }
      payload.update_available = answer.update_available;
      payload.update_manifest_sha256_b64 = sha256b64(answer.update_manifest);
      if (answer.pending_manifest_seal) payload.pending_manifest_seal_sha256_b64 = sha256b64(answer.pending_manifest_seal);
    }
    if (offer?.v14_create !== undefined) payload.v14_create = offer.v14_create;
    if (offer?.v14_migrate !== undefined) payload.v14_migrate = offer.v14_migrate;
    if (tamper === 'available_mismatch') payload.update_available = !payload.update_available;
    if (tamper !== 'no_envelope') {
      const text = payloadText(payload);
      const key = tamper === 'payload_key_wrong' ? wrongKey : signer(script);
      const signature = crypto.sign(null, Buffer.from(CHECK_PREFIX + text, 'utf8'), key);
      if (tamper === 'flip_signature') signature[10] ^= 1;
      answer.signed_v2 = { signed_payload: text, signature_b64: b64(signature) };
    }
    return { status: 200, json: answer };
  }

  // The artifact, or a failure the switch names: "404", "oversize_announced" (a content length one
  // byte over the request's cap), "oversize_streamed" (the same without a length), "cut_off" (the
  // connection closes halfway), "wrong_bytes" (other bytes than the hash names).
  function sendArtifact(res, mode, maxBytes) {
    if (!offer || offer.none) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ code: 'NOT_FOUND', message: 'no update offered' }));
      return;
    }
    if (mode === '404' || mode === '503') {
      res.writeHead(Number(mode));
      res.end();
      return;
    }
    const size = artifactSize();
    const source = () => (offer.artifact_file ? fs.createReadStream(offer.artifact_file) : null);
    if (mode === 'oversize_announced' || mode === 'oversize_streamed') {
      const total = Number(maxBytes ?? size) + 1;
      res.writeHead(200, mode === 'oversize_announced' ? { 'content-length': total } : {});
      res.end(Buffer.alloc(total, 0x41));
      return;
    }
    if (mode === 'cut_off') {
      res.writeHead(200, { 'content-length': size });
      res.write((offer.artifact ?? fs.readFileSync(offer.artifact_file)).subarray(0, Math.floor(size / 2)));
      setTimeout(() => res.socket?.destroy(), 50);
      return;
    }
    if (mode === 'wrong_bytes') {
      const bytes = Buffer.from(offer.artifact ?? fs.readFileSync(offer.artifact_file));
      bytes[0] ^= 1;
      res.writeHead(200, { 'content-length': bytes.length });
      res.end(bytes);
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
    const stream = source();
    if (stream) stream.pipe(res);
    else res.end(offer.artifact);
  }

  return {
    configure,
    publicConfig: () => ({
      update_manifest_public_key_b64: b64(Buffer.from(crypto.createPublicKey(manifestKey).export({ format: 'jwk' }).x, 'base64url')),
      release_se_keys: `# stand-in release key\n${p256Point(enclaveKey).toString('hex')}\n`,
      release_hw_keys: `# stand-in security key\n${hardwareKeyLine(securityKey)}\n`,
    }),
    checkUpdate,
    // POST /api/v1/download-update
    downloadUpdate(req, res, body) {
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {
        // the mode decides; a malformed body is answered like the rest
      }
      sendArtifact(res, offer?.api_download ?? 'ok', request.max_bytes);
    },
    // GET /updates/<hash>
    downloadHost(req, res, name) {
      if (offer && !offer.none && name.toLowerCase() !== offer.artifact_hash_hex) {
        res.writeHead(404);
        res.end();
        return;
      }
      sendArtifact(res, offer?.cdn ?? 'ok', offer?.cdn_max_bytes);
    },
  };
}
