// Ethereum JSON-RPC stand-ins on loopback (tests/standin-maker/rpc_server.mjs) for the browser
// runs, and the chain entry of the test configuration net.json that leads the network helper's
// balance queries to them.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { PATIENCE } from './patience.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// Starts one stand-in process with a plain-HTTP listener per entry of `endpoints` (members as
// rpc_server.mjs reads them); resolves once all listen.
export async function startRpcStandins(dir, endpoints) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const config = join(dir, 'config.json');
  writeFileSync(config, JSON.stringify({ endpoints: endpoints.map((e) => ({ tls: false, ...e })) }));
  const child = spawn(process.execPath, [join(here, '../../standin-maker/rpc_server.mjs'), '--dir', dir, '--config', config], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the RPC stand-ins did not start')), PATIENCE);
    child.once('exit', (code) => reject(new Error(`the RPC stand-ins ended with ${code}`)));
    lines.on('line', (line) => {
      try {
        const parsed = JSON.parse(line);
        if (parsed?.ready) {
          clearTimeout(timer);
          resolve(parsed);
        }
      } catch {
        // not the ready line
      }
    });
  });
  return {
    child,
    urls: ready.ports.map((port) => `http://127.0.0.1:${port}`),
    // The requests the stand-ins received, as logged: [{endpoint, method, params, ...}].
    log: () => {
      try {
        return readFileSync(join(dir, 'log.jsonl'), 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((line) => JSON.parse(line));
      } catch {
        return [];
      }
    },
  };
}

// Adds (or replaces) the chain `chainId` with `urls` in the net.json at `configFile`, keeping the
// rest of the file as the stand-in maker server wrote it. The helper reads the file when it
// starts, before it confines itself: point the chain before the program starts its helper.
export function pointChainAt(configFile, chainId, urls) {
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  const chains = (config.chains ?? []).filter((c) => c.chain_id !== chainId);
  chains.push({ chain_id: chainId, endpoints: urls });
  writeFileSync(configFile, JSON.stringify({ ...config, chains }, null, 2) + '\n');
}
