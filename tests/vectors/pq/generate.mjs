// Writes the known-answer files the C++ tests compare against, from fixed seeds, using
// @noble/post-quantum (FIPS 203 / FIPS 204 final) and @noble/hashes as the oracle.
// Run `npm ci && node generate.mjs` in this folder; the outputs are committed, so the tests never
// need Node.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { keccak_256 } from '@noble/hashes/sha3.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Deterministic seeds: all zero, counting bytes, and expanded labels.
function seeds(length) {
  const list = [new Uint8Array(length), Uint8Array.from({ length }, (_, i) => i)];
  for (let n = 0; n < 3; n++) {
    const digest = createHash('sha512').update(`vornakite pq vector ${n}`).digest();
    list.push(new Uint8Array(digest.subarray(0, length)));
  }
  return list;
}

const kem = seeds(64).map((seed) => {
  const { publicKey, secretKey } = ml_kem1024.keygen(seed);
  return { seed: hex(seed), ek: hex(publicKey), dk: hex(secretKey) };
});
writeFileSync('mlkem1024_keygen.json', JSON.stringify(kem, null, 1) + '\n');

const dsa = seeds(32).map((seed) => {
  const { publicKey, secretKey } = ml_dsa87.keygen(seed);
  return { seed: hex(seed), pk: hex(publicKey), sk: hex(secretKey) };
});
writeFileSync('mldsa87_keygen.json', JSON.stringify(dsa, null, 1) + '\n');

// Keccak-256 across the 136-byte block boundary.
const keccak = [0, 1, 3, 135, 136, 137, 271, 272, 1000].map((length) => {
  const input = Uint8Array.from({ length }, (_, i) => (i * 7 + 3) % 251);
  return { input: hex(input), digest: hex(keccak_256(input)) };
});
writeFileSync('keccak256.json', JSON.stringify(keccak, null, 1) + '\n');

console.log(`wrote ${kem.length} ML-KEM, ${dsa.length} ML-DSA and ${keccak.length} Keccak-256 vectors`);
