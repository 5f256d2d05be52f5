// A scripted HTTPS server for the helper's client tests: answers requests with the replies of a
// script in turn (the last one again once the script is spent) and logs every request.
//   node https_stub.js <cert.pem> <key.pem> <script.json> <log file> <port file>
// A reply: {"status": 200, "body": "...", "chunked": false, "headers": {"location": "..."}}.
'use strict';
const fs = require('fs');
const https = require('https');

const [certFile, keyFile, scriptFile, logFile, portFile] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
let next = 0;

const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      fs.appendFileSync(logFile, JSON.stringify({
        method: req.method, path: req.url, body,
        contentType: req.headers['content-type'] || null,
      }) + '\n');
      const reply = script[Math.min(next, script.length - 1)];
      next += 1;
      const payload = Buffer.from(reply.body || '', 'utf8');
      const headers = Object.assign({}, reply.headers || {});
      if (!reply.chunked) headers['content-length'] = payload.length;
      res.writeHead(reply.status, headers);
      if (reply.chunked) {
        // Several pieces, without a length announced up front.
        const step = Math.max(1, Math.ceil(payload.length / 4));
        for (let i = 0; i < payload.length; i += step) res.write(payload.subarray(i, i + step));
        res.end();
      } else {
        res.end(payload);
      }
    });
  });
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
process.on('SIGTERM', () => process.exit(0));
