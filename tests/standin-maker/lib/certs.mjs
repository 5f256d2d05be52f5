// Test certificates, made with the openssl command: a test CA with a leaf for the API and
// download host names, a leaf of the same CA naming another host (a name-check failure), and a
// second CA that nobody trusts with a leaf for the API host (an unknown-issuer failure).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCa(dir, name, subject) {
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '3650', '-subj', subject,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
}

function makeLeaf(dir, name, ca, hosts) {
  const ext = `${name}.ext`;
  fs.writeFileSync(path.join(dir, ext), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`,
    '',
  ].join('\n'));
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${hosts[0]}`], dir);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    '-set_serial', `0x${Date.now().toString(16)}${name.length}`, '-days', '825',
    '-extfile', ext, '-out', `${name}.pem`], dir);
}

// Makes the set in `dir` unless it is there already for the same host names.
export function ensureCertificates(dir, { apiHost, downloadHost, otherHost }) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const stampFile = path.join(dir, 'hosts.txt');
  const stamp = [apiHost, downloadHost, otherHost].join('\n');
  const present = ['ca.pem', 'api.pem', 'api.key', 'other.pem', 'other.key', 'untrusted.pem', 'untrusted.key']
    .every((f) => fs.existsSync(path.join(dir, f)));
  if (!present || !fs.existsSync(stampFile) || fs.readFileSync(stampFile, 'utf8') !== stamp) {
    makeCa(dir, 'ca', '/CN=VornaKite stand-in test CA');
    makeLeaf(dir, 'api', 'ca', [apiHost, downloadHost]);
    makeLeaf(dir, 'other', 'ca', [otherHost]);
    makeCa(dir, 'untrusted-ca', '/CN=VornaKite stand-in untrusted CA');
    makeLeaf(dir, 'untrusted', 'untrusted-ca', [apiHost, downloadHost]);
    fs.writeFileSync(stampFile, stamp);
  }
  const read = (f) => fs.readFileSync(path.join(dir, f));
  return {
    caFile: path.join(dir, 'ca.pem'),
    untrustedCaFile: path.join(dir, 'untrusted-ca.pem'),
    api: { key: read('api.key'), cert: read('api.pem') },
    other: { key: read('other.key'), cert: read('other.pem') },
    untrusted: { key: read('untrusted.key'), cert: read('untrusted.pem') },
  };
}
