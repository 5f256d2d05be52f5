// The stand-in's release signatures: OpenSSH accepts its SSHSIG, node:crypto its se-p256.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { hardwareKeyLine, releaseMessage, seP256Signature, sshsigSignature } from '../lib/update.mjs';

test('ssh-keygen verifies the stand-in SSHSIG for both hash algorithms', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'release-'));
  const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const message = releaseMessage('linux', '2.0.0', 'AB'.repeat(32));
  assert.ok(message.endsWith(`blake3=${'ab'.repeat(32)}\n`));
  fs.writeFileSync(path.join(dir, 'allowed'), `release@stand-in ${hardwareKeyLine(privateKey)}\n`);
  for (const algorithm of ['sha256', 'sha512']) {
    fs.writeFileSync(path.join(dir, 'sig'), sshsigSignature(privateKey, message, algorithm));
    execFileSync('ssh-keygen', ['-Y', 'verify', '-f', path.join(dir, 'allowed'), '-I', 'release@stand-in',
      '-n', 'vornakite-release', '-s', path.join(dir, 'sig')], { input: message, stdio: ['pipe', 'ignore', 'ignore'] });
  }
  const der = Buffer.from(seP256Signature(privateKey, message), 'base64');
  assert.ok(crypto.verify('sha256', Buffer.from(message), { key: privateKey, dsaEncoding: 'der' }, der));
  fs.rmSync(dir, { recursive: true });
});
