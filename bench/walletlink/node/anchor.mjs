// The same address work as bench_walletlink on @scure/bip32 with @noble/hashes: a page of 50
// addresses of one account and the first addresses of 64 accounts, each account rebuilt from
// its extended key text as a stored account is rebuilt from its bytes. Prints the median
// milliseconds of each over the given number of runs as JSON.
import { readFileSync } from 'node:fs';
import { HDKey } from '@scure/bip32';
import { secp256k1 } from '@noble/curves/secp256k1';
import { keccak_256 } from '@noble/hashes/sha3';
import { bytesToHex } from '@noble/hashes/utils';

const runs = Number(process.argv[2] ?? 5);
const steps = JSON.parse(readFileSync(new URL('../../../tests/vectors/walletlink/bip32_public_steps.json', import.meta.url)));
const masterText = steps.steps.find((s) => s.source.parent_xpub.startsWith('xpub661MyMwAqRbcFW31')).source.parent_xpub;
const master = HDKey.fromExtendedKey(masterText);
const stored = Array.from({ length: 64 }, (_, i) => master.deriveChild(i).publicExtendedKey);

const address = (key) => {
  const full = secp256k1.ProjectivePoint.fromHex(key.publicKey).toRawBytes(false);
  const addr = bytesToHex(keccak_256(full.slice(1)).slice(12));
  const h = bytesToHex(keccak_256(new TextEncoder().encode(addr)));
  return '0x' + [...addr].map((c, i) => (parseInt(h[i], 16) >= 8 ? c.toUpperCase() : c)).join('');
};

const median = (f) => {
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    f();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
};

const account = HDKey.fromExtendedKey(stored[0]);
const page = median(() => {
  const external = account.deriveChild(0);
  let out = '';
  for (let i = 0; i < 50; i++) out += address(external.deriveChild(i));
  return out;
});
const summaries = median(() => {
  let out = '';
  for (const text of stored) out += address(HDKey.fromExtendedKey(text).deriveChild(0).deriveChild(0));
  return out;
});
console.log(JSON.stringify({ page_ms: page, summaries_ms: summaries }));
