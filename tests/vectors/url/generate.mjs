// Writes node-url.json beside this file: what Node's WHATWG URL parser and url.domainToASCII make
// of a fixed list of inputs. The C++ tests compare the program's parser with it field by field.
// Run with Node 18.17 or later:  node tests/vectors/url/generate.mjs
import { writeFileSync } from 'node:fs';
import { domainToASCII } from 'node:url';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// [input] or [input, base]
const urls = [
  // Addresses of the domain-matching rules.
  ['https://example.com/login'], ['example.com'], ['https://www.example.com'], ['https://mail.example.com/x'],
  ['https://EXAMPLE.com/'], ['https://[::1]/'], ['https://192.168.0.10/'], ['https://12345/'],
  ['https://1.2.3.com/'], ['https://www./'], ['file:///x'], ['sc://Host/path'], ['https://examp1e.com'],
  // Scheme start, scheme, no scheme.
  [''], [' '], ['  https://example.com/  '], ['\thttps://exa\nmple.com/\r'], ['1http://x/'], ['a:'],
  ['HTTP://EXAMPLE.COM'], ['h+t-t.p://x'], ['https:'], ['https:/'], ['https:x'], ['https:\\\\x\\y'],
  ['//x/y'], ['//x/y', 'https://base.example/a/b'], ['?q', 'https://base.example/a/b?old#frag'],
  ['#f', 'https://base.example/a/b?old#frag'], ['c', 'https://base.example/a/b'], ['../c', 'https://base.example/a/b/d'],
  ['/c', 'https://base.example/a/b'], ['\\c', 'https://base.example/a/b'], ['', 'https://base.example/a/b?x#y'],
  ['https:c', 'https://base.example/a/b'], ['https://other/c', 'https://base.example/a/b'],
  ['#x', 'mailto:someone@example.com'], ['x', 'mailto:someone@example.com'], ['https:', 'https://base.example/a'],
  // Authority, credentials.
  ['https://user:pass@example.com/'], ['https://user@example.com/'], ['https://:pass@example.com/'],
  ['https://user:@example.com/'], ['https://@example.com/'], ['https://a@b@example.com/'],
  ['https://us er:pa:ss@example.com/'], ['https://ü:ö@example.com/'], ['https://user:pass@/'], ['https://@/'],
  ['https://u%40:p@h/'], ['https://a\\b@c/'], ['sc://user:pass@host/'], ['sc://@host/'], ['sc://u@/'],
  // Hosts.
  ['https:///x'], ['https://ex ample.com/'], ['https://exa%20mple.com/'], ['https://exa%41mple.com/'],
  ['https://exa<mple/'], ['https://exa^mple/'], ['https://exa|mple/'], ['https://exa%mple/'], ['https://%/'],
  ['https://a%2Eb/'], ['https://%E2%98%83/'], ['https://%ZZ/'], ['https://\u0000x/'], ['https://x\u007F/'],
  ['https://example.com./'], ['https://.example.com/'], ['https://a..b/'], ['https://./'], ['https://../'],
  ['sc://ex ample/'], ['sc://exa%mple/'], ['sc://ÄÖ/'], ['sc://exa^mple/'], ['sc:// /'], ['sc://x\u007F/'],
  ['sc://[::1]/'], ['sc://[x]/'], ['sc://'], ['sc:///'], ['sc://x:/'], ['sc://x:1/'],
  // Ports.
  ['https://example.com:443/'], ['https://example.com:0443/'], ['https://example.com:80/'], ['http://example.com:80/'],
  ['ws://x:80/'], ['wss://x:443/'], ['ftp://x:21/'], ['https://example.com:/'], ['https://example.com:65535/'],
  ['https://example.com:65536/'], ['https://example.com:99999999999999999999/'], ['https://example.com:1a/'],
  ['https://example.com:-1/'], ['https://:443/'], ['sc://x:65536/'], ['https://example.com:8080?q'],
  // IPv4.
  ['https://0x7f.1/'], ['https://0177.0.0.1/'], ['https://127.1/'], ['https://2130706433/'], ['https://0x7F000001/'],
  ['https://0/'], ['https://0x/'], ['https://0X/'], ['https://00/'], ['https://1.2.3.4./'], ['https://1.2.3.4../'],
  ['https://1.2.3.4.5/'], ['https://256.0.0.1/'], ['https://1.256/'], ['https://1.2.65536/'], ['https://4294967295/'],
  ['https://4294967296/'], ['https://0xffffffff/'], ['https://0x100000000/'], ['https://09/'], ['https://08.1/'],
  ['https://1.2.3.09/'], ['https://a.1/'], ['https://1.a/'], ['https://a.0x1/'], ['https://a.0xg/'], ['https://1.2.3.4x/'],
  ['https://999999999999999999999999/'], ['https://0x' + 'f'.repeat(30) + '/'], ['https://%31.%32.%33.%34/'],
  ['https://１２３.１/'], ['https://1.2.3.S/'], ['sc://1.2.3.4/'], ['sc://0x7f.1/'], ['https://1.2.3.4.xn--/'],
  // IPv6.
  ['https://[::]/'], ['https://[0:0:0:0:0:0:0:0]/'], ['https://[1:0:0:2:0:0:0:3]/'], ['https://[1:0:0:0:2:0:0:3]/'],
  ['https://[1:2:3:4:5:6:7:8]/'], ['https://[1:2:3:4:5:6:7:8:9]/'], ['https://[1::2::3]/'], ['https://[::ffff:1.2.3.4]/'],
  ['https://[::1.2.3.4]/'], ['https://[::1.2.3]/'], ['https://[::1.2.3.4.5]/'], ['https://[::01.2.3.4]/'],
  ['https://[::256.2.3.4]/'], ['https://[1:2:3:4:5:6:1.2.3.4]/'], ['https://[1:2:3:4:5:6:7:1.2.3.4]/'],
  ['https://[FFFF::ABCD]/'], ['https://[0001:0002::]/'], ['https://[:1]/'], ['https://[1:]/'], ['https://[1::]/'],
  ['https://[::1/'], ['https://[::1]x/'], ['https://[]/'], ['https://[12345::]/'], ['https://[::1]:8080/'],
  ['https://[::%31]/'], ['https://[1:0::0:1]/'], ['https://[0:1:0:1:0:1:0:1]/'], ['https://[::.1.2.3]/'],
  // Paths and dot segments.
  ['https://x/a/./b/../c'], ['https://x/a/%2e/b/%2E%2e/c'], ['https://x/..'], ['https://x/a/..'], ['https://x/a/.'],
  ['https://x/a/..?q'], ['https://x/a b<c>d"e`f{g}h^i|j'], ['https://x/ä/€/😀'], ['https://x/%zz/%41'],
  ['https://x\\a\\b'], ['sc://x/a\\b'], ['sc:/a/../b'], ['sc:/..//a'], ['web+demo:/.//not-a-host/'],
  ['sc:a/b'], ['https://x/.%2E/'], ['https://x/a/...'], ['https://x//'], ['https://x/a//b/'],
  // Opaque paths.
  ['mailto:someone@example.com'], ['javascript:alert(1)'], ['data:text/plain,a b<c>ä'], ['sc:\u0001x'],
  ['sc:a b'], ['sc:a b?q'], ['sc:a #f'], ['urn:isbn:0451450523?x#y'],
  // Query and fragment.
  ['https://x/?a b"c#d'], ["https://x/?'"], ["sc://x/?'"], ['https://x/?ä€'], ['https://x/?%zz'], ['https://x/?'],
  ['https://x/#'], ['https://x/#a b"<>`'], ['https://x/#ä#b'], ['https://x/?q#f?g'], ['https://x/#\u0000'],
  ['https://x?q'], ['https://x#f'], ['sc://x?q'], ['sc://x#f'], ['sc:?q'], ['sc:#f'],
  // File URLs and drive letters.
  ['file://localhost/x'], ['file://LOCALHOST/x'], ['file://host/x'], ['file:///C:/x'], ['file:///C|/x'], ['file://C:/x'],
  ['file:C:/x'], ['file:/C|/x'], ['file:///c:/../..'], ['file:///C:/a/..'], ['file://host/C:/x'], ['file:x'],
  ['file:\\\\host\\share\\x'], ['file:'], ['file:?q'], ['file:#f'], ['file://[::1]/x'], ['file://1.2.3.4/x'],
  ['file://exa mple/x'], ['file://xn--/x'], ['file:///'], ['file://'], ['file:..'], ['file:///%2e%2e/x'],
  ['x', 'file:///C:/a/b'], ['/x', 'file:///C:/a/b'], ['D:/x', 'file:///C:/a/b'], ['//h/x', 'file:///C:/a/b'],
  ['?q', 'file:///a/b'], ['#f', 'file:///a/b'], ['', 'file:///a/b?q'], ['..', 'file:///C:/'], ['C|', 'file:///a'],
  ['file:C|', 'file:///a'], ['file:/', 'file://host/a'], ['/', 'file://host/a'],
  // IDNA.
  ['https://münchen.de/'], ['https://MÜNCHEN.DE/'], ['https://xn--mnchen-3ya.de/'], ['https://XN--MNCHEN-3YA.DE/'],
  ['https://faß.de/'], ['https://βόλος.com/'], ['https://ﬁ.com/'], ['https://ａｂｃ.com/'], ['https://a。b。c/'],
  ['https://пример.рф/'], ['https://аррӏе.com/'], ['https://😀.example/'], ['https://xn--ls8h.example/'],
  ['https://مثال.إختبار/'], ['https://a.مثال/'], ['https://1.مثال/'], ['https://אב1.com/'], ['https://a\u200Db.com/'],
  ['https://\u0915\u094D\u200D.com/'], ['https://a\u200Cb.com/'], ['https://xn--/'], ['https://xn--a/'], ['https://xn--a.com/'],
  ['https://xn--ab-.com/'], ['https://-a-.com/'], ['https://ab--cd.com/'], ['https://xn--zca.com/'], ['https://xn--ZCA.com/'],
  ['https://a\u00ADb.com/'], ['https://\u0301a.com/'], ['https://a\uFFFDb/'], ['https://%C3%BC.com/'], ['https://%FF.com/'],
  ['https://\u2100.com/'], ['https://\uFF1C.com/'], ['https://a\u2488b/'], ['https://' + 'a'.repeat(70) + '.com/'],
  ['https://xn--55qx5d.xn--tckwe/'], ['https://例え.テスト/'], ['https://ＸＮ--MNCHEN-3YA.de/'], ['https://Ⅸ.com/'],
  ['https://_under_score.com/'], ['https://a$b.com/'], ['https://a*b.com/'], ['https://\u0130.com/'], ['https://ǅ.com/'],
];

const domains = [
  'example.com', 'EXAMPLE.COM', 'münchen.de', 'xn--mnchen-3ya.de', 'faß.de', 'xn--', 'xn--a', 'a..b', '', '.',
  '-a-', 'ab--cd', '😀', 'пример.рф', 'a\u200Db', 'a\u200Cb', 'مثال.إختبار', '1.مثال', 'ａｂｃ', 'a%b', 'a b',
  '\uFF1C', 'xn--ZCA', '1.2.3.4', '0x7f.1', '[::1]', 'a.b.c.',
];

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];
const cases = urls.map(([input, base]) => {
  const entry = base === undefined ? { input } : { input, base };
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ...entry, failure: true };
  }
  for (const f of fields) entry[f] = u[f];
  return entry;
});
const ascii = domains.map((input) => ({ input, output: domainToASCII(input) }));

writeFileSync(join(here, 'node-url.json'),
  JSON.stringify({ node: process.version, unicode: process.versions.unicode, urls: cases, domainToASCII: ascii }, null, 1) + '\n');
console.log(`wrote ${cases.length} addresses and ${ascii.length} domains with Node ${process.version}`);
