// Reads a JSON array of address texts and writes, for each, what Node's WHATWG URL parser makes of
// it: the attributes of the URL interface, or {"failure": true}.
import { readFileSync, writeFileSync } from 'node:fs';

const [, , inPath, outPath] = process.argv;
const inputs = JSON.parse(readFileSync(inPath, 'utf8'));
const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];
const out = inputs.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { failure: true };
  }
  const r = {};
  for (const f of fields) r[f] = u[f];
  return r;
});
writeFileSync(outPath, JSON.stringify({ node: process.version, results: out }));
