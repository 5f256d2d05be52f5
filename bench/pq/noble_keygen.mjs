// The same key generations with @noble/post-quantum on Node, from fixed seeds, printed as JSON
// ({"mlkem1024": keygens per second, "mldsa87": keygens per second}).
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const vectors = process.argv[2];
const load = (p) => import(pathToFileURL(join(vectors, 'node_modules', '@noble', 'post-quantum', p)));
const { ml_kem1024 } = await load('ml-kem.js');
const { ml_dsa87 } = await load('ml-dsa.js');

function rate(keygen, seedLength) {
  const seed = new Uint8Array(seedLength);
  for (let i = 0; i < 20; i++) keygen(seed);  // warm-up for the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2_000_000_000n) {
    seed[0] = n & 0xff;
    keygen(seed);
    n++;
    elapsed = process.hrtime.bigint() - start;
  }
  return n / (Number(elapsed) / 1e9);
}

console.log(JSON.stringify({
  mlkem1024: rate((s) => ml_kem1024.keygen(s), 64),
  mldsa87: rate((s) => ml_dsa87.keygen(s), 32),
}));
