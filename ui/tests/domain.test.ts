import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { generate, LIST_PATH, OUTPUT_PATH, parseList } from '../scripts/gen-suffix-rules.mjs';
import {
  buildSuffixSets,
  countTotpCoverage,
  hostOf,
  pairTotpWithLogin,
  registrableDomainOf,
  registrableDomainOfHost,
} from '../src/domain/domain';

const vectors = JSON.parse(readFileSync(resolve(__dirname, '../../tests/vectors/registrable-domains.json'), 'utf8')) as {
  abstract: { rules: string[]; cases: [string, string][] };
  embedded: [string, string][];
};

describe('suffix rule file', () => {
  it('is generated from the list the back end embeds', () => {
    expect(readFileSync(OUTPUT_PATH, 'utf8')).toBe(generate(readFileSync(LIST_PATH, 'utf8')));
  });

  it('keeps wildcard and exception marks and drops comments', () => {
    expect(parseList('// c\n\ncom\n*.ck\n!www.ck\nfoo.bar  trailing\n')).toEqual(['com', '*.ck', '!www.ck', 'foo.bar']);
  });
});

describe('registrable domain', () => {
  const abstract = buildSuffixSets(vectors.abstract.rules);
  it.each(vectors.abstract.cases)('abstract rules: %s gives %s', (host, domain) => {
    expect(registrableDomainOfHost(host, abstract)).toBe(domain);
  });

  it.each(vectors.embedded)('the list: %s gives %s', (host, domain) => {
    expect(registrableDomainOf(host)).toBe(domain);
  });

  it('turns non-ASCII rules into their xn-- form', () => {
    const sets = buildSuffixSets(['公司.cn', 'ÉX']);
    expect(sets.exact.has('xn--55qx5d.cn')).toBe(true);
    expect(sets.exact.has('ÉX')).toBe(false);
  });

  it.each([
    [null, null],
    [42, null],
    ['   ', null],
    ['https://', null],
    ['http://exa mple.com', null],
    [' Bank.CO.uk/login ', 'bank.co.uk'],
    ['ftp://Host.example:21/x', 'host.example'],
    ['http://[2001:DB8::1]:8080/', '[2001:db8::1]'],
  ])('host of %j is %j', (text, host) => {
    expect(hostOf(text)).toBe(host);
  });
});

describe('TOTP pairing', () => {
  const acc = (name: string, domain: string, issuer = '') => ({ name, domain, issuer });

  it('pairs a login without scheme with a www. account domain', () => {
    const a = acc('me', 'www.bank.co.uk');
    expect(pairTotpWithLogin([a], { url: 'bank.co.uk/login', username: '' })).toEqual({ kind: 'one', entry: a });
  });

  it('prefers the exact name, then a unique partial name', () => {
    const mail = acc('Mail', 'example.com');
    const mailbox = acc('mailbox', 'login.example.com');
    const other = acc('x', 'example.org');
    const all = [mail, mailbox, other];
    const login = (username: string | undefined) => ({ url: 'https://www.example.com', username });
    expect(pairTotpWithLogin(all, login('MAIL'))).toEqual({ kind: 'one', entry: mail });
    expect(pairTotpWithLogin(all, login('box'))).toEqual({ kind: 'one', entry: mailbox });
    expect(pairTotpWithLogin(all, login('ma'))).toEqual({ kind: 'ambiguous', entries: [mail, mailbox] });
    expect(pairTotpWithLogin(all, login(undefined))).toEqual({ kind: 'ambiguous', entries: [mail, mailbox] });
  });

  it('never pairs an account without domain or an address that does not parse', () => {
    expect(pairTotpWithLogin([acc('a', '  ')], { url: 'example.com' })).toEqual({ kind: 'none' });
    expect(pairTotpWithLogin([acc('a', 'example.com')], { url: 'http://exa mple.com' })).toEqual({ kind: 'none' });
  });

  it('counts coverage by pairing or by name and issuer', () => {
    const accounts = [acc('', '', 'GitHub'), acc('me', 'bank.co.uk')];
    const logins = [
      { name: ' github ', url: 'https://git.example', username: '' },
      { name: 'Bank', url: 'online.bank.co.uk', username: 'me' },
      { name: '', url: 'nowhere.example', username: '' },
    ];
    expect(countTotpCoverage(accounts, logins)).toEqual({ logins: 3, mit: 2 });
  });
});
