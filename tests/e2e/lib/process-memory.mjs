// Counts copies of known texts in another process's memory, read from outside through
// /proc/<pid>/mem. The program makes itself non-dumpable, so the reader needs CAP_SYS_PTRACE
// (root in CI): `memoryReadable` tells whether this run may read it at all.
//
// Only pages that are there are read (present or swapped, after /proc/<pid>/pagemap), so the
// sanitizers' shadow reservations of many terabytes cost nothing. Each text is looked for as
// UTF-8 and as UTF-16LE (the web engine keeps some strings in 16-bit form).
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

const PAGE = 4096;
const CHUNK = 1 << 20;
// Reservations beyond this are the address sanitizer's shadow, never the program's own data.
const LARGEST_REGION = 64 * 2 ** 30;

export function memoryReadable(pid) {
  try {
    const fd = openSync(`/proc/${pid}/mem`, 'r');
    closeSync(fd);
    return true;
  } catch {
    return false;
  }
}

function readableRegions(pid) {
  const regions = [];
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const match = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (!match || match[3][0] !== 'r') continue;
    const name = match[4];
    if (name === '[vvar]' || name === '[vsyscall]' || name === '[vvar_vclock]') continue;
    const start = parseInt(match[1], 16);
    const end = parseInt(match[2], 16);
    if (end - start > LARGEST_REGION) continue;
    regions.push({ start, end, name });
  }
  return regions;
}

// The runs of pages of [start, end) that are in memory or swapped out.
function presentRuns(pagemap, start, end) {
  const runs = [];
  const pages = (end - start) / PAGE;
  const batch = 1 << 16;
  const entries = Buffer.alloc(batch * 8);
  let runStart = -1;
  for (let first = 0; first < pages; first += batch) {
    const count = Math.min(batch, pages - first);
    const got = readSync(pagemap, entries, 0, count * 8, (start / PAGE + first) * 8);
    for (let i = 0; i < count; i++) {
      const there = i * 8 < got && (entries.readBigUInt64LE(i * 8) >> 62n) !== 0n;
      const address = start + (first + i) * PAGE;
      if (there && runStart < 0) runStart = address;
      if (!there && runStart >= 0) {
        runs.push([runStart, address]);
        runStart = -1;
      }
    }
  }
  if (runStart >= 0) runs.push([runStart, end]);
  return runs;
}

function matchesIn(buffer, needle) {
  const found = [];
  for (let at = buffer.indexOf(needle); at >= 0; at = buffer.indexOf(needle, at + 1)) found.push(at);
  return found;
}

// A few bytes around a match, with everything outside printable ASCII as '.'.
function around(buffer, at, length) {
  const from = Math.max(0, at - 48);
  const to = Math.min(buffer.length, at + length + 48);
  return [...buffer.subarray(from, to)].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
}

// For each name of `texts` ({ name: text }): { utf8, utf16 } copies found in the process, how many
// of them stand on their own rather than inside JSON text (`bare`), and where they are (the first
// few: mapping, address, the bytes around).
export function scanProcessMemory(pid, texts) {
  const needles = Object.entries(texts).map(([name, text]) => ({
    name,
    utf8: Buffer.from(text, 'utf8'),
    utf16: Buffer.from(text, 'utf16le'),
  }));
  const overlap = Math.max(...needles.map((n) => n.utf16.length)) - 1;
  const counts = Object.fromEntries(needles.map((n) => [n.name, { utf8: 0, utf16: 0, bare: 0 }]));
  const places = [];
  const mem = openSync(`/proc/${pid}/mem`, 'r');
  const pagemap = openSync(`/proc/${pid}/pagemap`, 'r');
  const buffer = Buffer.alloc(CHUNK + overlap);
  let scanned = 0;
  try {
    for (const region of readableRegions(pid)) {
      for (const [runStart, runEnd] of presentRuns(pagemap, region.start, region.end)) {
        // Each chunk starts with the last `overlap` bytes of the one before, so that a copy
        // across a chunk boundary is found, and found once: in the chunk where it ends.
        let kept = 0;
        for (let chunk = runStart; chunk < runEnd; chunk += CHUNK) {
          const want = Math.min(CHUNK, runEnd - chunk);
          let got = 0;
          try {
            got = readSync(mem, buffer, kept, want, chunk);
          } catch {
            got = 0;  // a page that went away meanwhile
          }
          if (got <= 0) break;
          scanned += got;
          const view = buffer.subarray(0, kept + got);
          for (const needle of needles) {
            for (const kind of ['utf8', 'utf16']) {
              const text = needle[kind];
              const from = Math.max(0, kept - (text.length - 1));
              for (const at of matchesIn(view.subarray(from), text)) {
                counts[needle.name][kind] += 1;
                // Inside JSON text a string follows its opening quote; a copy that does not is a
                // text on its own (a value taken out of a call, a decoded field).
                const start = at + from;
                const before = start >= (kind === 'utf8' ? 1 : 2) ? view[start - (kind === 'utf8' ? 1 : 2)] : -1;
                if (before !== 0x22) counts[needle.name].bare += 1;
                if (places.length < 40) {
                  places.push({
                    text: needle.name,
                    kind,
                    region: region.name || 'anonymous',
                    address: `0x${(chunk - kept + at + from).toString(16)}`,
                    bytes: around(view, at + from, text.length),
                  });
                }
              }
            }
          }
          kept = Math.min(overlap, view.length);
          buffer.copy(buffer, 0, view.length - kept, view.length);
        }
      }
    }
  } finally {
    closeSync(mem);
    closeSync(pagemap);
  }
  return { counts, places, scanned };
}
