// The address reader against Node's URL, an independent implementation of the same standard:
// a fixed list of addresses an update check or a page meets, and a few thousand addresses built
// from pieces by a seeded generator (the same table on every run). Every address must come out
// of both the same (the same serialisation, or refused by both), except the intentional
// differences listed below, which must come out as listed, and the rules where the standard has
// moved on since the version Node's URL follows (NEWER_STANDARD).
//
// Usage: node differential.mjs <web_url_tool>
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const tool = process.argv[2];
assert.ok(tool, 'usage: node differential.mjs <web_url_tool>');

// Where the reader follows the current URL Standard and Node (its URL parser, Ada, with its own
// IDNA code) does not. `ours`: the reader's serialisation, null when it refuses the address.
const BIDI = 'IDNA: the Bidi rule (Node skips it)';
const XN_ASCII =
    'IDNA: in a host beyond ASCII, an "xn--" label must decode to something beyond ASCII ' +
    '(Node takes it)';
const DOT_DOT_LAST =
    'a ".." that ends a non-special path leaves the path "/" (Node leaves it empty)';
const FILE_DRIVE =
    'in a file path, ".." keeps a first segment only when it is a drive letter such as "C:" ' +
    '(Node also keeps one that merely starts with a letter and ":")';
const INTENTIONAL = [
  // A label that starts left-to-right may not hold a right-to-left letter, a right-to-left
  // label may not start with a digit.
  {address: 'http://a\u05D0.com/', ours: null, why: BIDI},
  {address: 'http://1\u05D0.com/', ours: null, why: BIDI},
  {address: 'http://\u0627\u0644a.example/', ours: null, why: BIDI},
  {address: 'http://xn--abc-.\u00DF/', ours: null, why: XN_ASCII},
  {address: 'foo://h/..', ours: 'foo://h/', why: DOT_DOT_LAST},
  {address: 'foo://h/%2e%2E?q', ours: 'foo://h/?q', why: DOT_DOT_LAST},
  {address: 'foo:/..', ours: 'foo:/', why: DOT_DOT_LAST},
  {address: 'file:///u:x/..', ours: 'file:///', why: FILE_DRIVE},
  {address: 'file:///u:@x/../y', ours: 'file:///y', why: FILE_DRIVE},
  // The same two path rules met by the generated table below.
  {address: '\r\nFiLe:u:@B\u00DCCHER.de:-1/%2e%2E/x?a=1#/a[1]', ours: 'file:///x?a=1#/a[1]',
   why: FILE_DRIVE},
  {address: 'FiLe:///u\n:p@\u{1F4A9}.la:0/..#\u00E9', ours: 'file:///#%C3%A9', why: FILE_DRIVE},
  {address: 'file://\\u:p@[0::]:+1/..?a?b#/a[1]', ours: 'file:///?a?b#/a[1]', why: FILE_DRIVE},
  {address: 'file://\\u:@2130706433:4294967376/../../x?%zz', ours: 'file:///x?%zz',
   why: FILE_DRIVE},
  {address: 'a+b.c-d://\\\u00FC:\u00DF@1.2.3.4..:443/..?sort[0]=name#{}|^',
   ours: 'a+b.c-d://%5C%C3%BC:%C3%9F@1.2.3.4..:443/?sort[0]=name#{}|^', why: DOT_DOT_LAST},
  {address: 'git+ssh://\u00FC:\u00DF@0x7f.1:443/..#\u00E9',
   ours: 'git+ssh://%C3%BC:%C3%9F@0x7f.1:443/#%C3%A9', why: DOT_DOT_LAST},
  {address: 'data://\u00FC:\u00DF@a\u200Db.com:65535/..?sort[0]=name#a#b',
   ours: 'data://%C3%BC:%C3%9F@a%E2%80%8Db.com:65535/?sort[0]=name#a#b', why: DOT_DOT_LAST},
  {address: 'data://\u00FC:\u00DF@.:443/..#\u00E9', ours: 'data://%C3%BC:%C3%9F@.:443/#%C3%A9',
   why: DOT_DOT_LAST},
  {address: 'foo://x.0x7f.1:0/..?filter[a]=1#/files[0]',
   ours: 'foo://x.0x7f.1:0/?filter[a]=1#/files[0]', why: DOT_DOT_LAST},
  {address: 'a+b.c-d://2130706433:80/..?sort[0]=name#{}|^',
   ours: 'a+b.c-d://2130706433:80/?sort[0]=name#{}|^', why: DOT_DOT_LAST},
  {address: '\r\ndata://a..b:443/..?a b\'"<>#%\u001f', ours: 'data://a..b:443/?a%20b\'%22%3C%3E#%',
   why: DOT_DOT_LAST},
  {address: 'git+ssh://127.0.0.1@[0::]:0/..?a=1', ours: 'git+ssh://127.0.0.1@[::]:0/?a=1',
   why: DOT_DOT_LAST},
];

const node = (address) => {
  try {
    return new URL(address).href;
  } catch {
    return null;
  }
};

// Where today's standard differs from the one that Node's URL (Ada 2.9) follows, the expectation
// is Node's reading changed as today's text says. Each rule must change at least one row of the
// table, so none outlives a Node that has caught up.
const opaquePath = (href) => href[href.indexOf(':') + 1] !== '/';
// Userinfo escapes '?', '#' and '^', and hosts refuse them, so in a serialisation the path runs up
// to the first '?' or '#' and any '^' before it lies in the path.
const pathEnd = (href) => {
  const at = href.search(/[?#]/);
  return at < 0 ? href.length : at;
};
const NEWER_STANDARD = [
  {
    why: 'a path (not an opaque one) escapes "^" as %5E (Node keeps it)',
    adjust: (href) => {
      if (opaquePath(href)) return href;
      const end = pathEnd(href);
      return href.slice(0, end).replaceAll('^', '%5E') + href.slice(end);
    },
  },
  {
    why: 'an opaque path\'s last space before "?" or "#" is written %20 (Node keeps the space)',
    adjust: (href) => {
      const end = pathEnd(href);
      if (!opaquePath(href) || end === href.length || href[end - 1] !== ' ') return href;
      return href.slice(0, end - 1) + '%20' + href.slice(end);
    },
  },
];
// A host of ASCII alone is taken as written, lower-cased, without decoding its "xn--" labels;
// Node decodes them and refuses the address when one does not decode. Where Node refuses an
// address with "xn--" in it (in any case), the expectation is Node's reading of it with every
// "xn--" spelled "xn-0" (a plain label), spelled back. Hosts come out in lower case either way;
// no address of the table holds "xn-0" of its own, or "XN--" in capitals outside a host.
const ASCII_XN = {
  why: 'IDNA: the "xn--" labels of an ASCII host are not decoded, so "xn--a.com" is a host ' +
      '(Node refuses it)',
  expect: (address) => {
    if (!/xn--/i.test(address)) return null;
    const swapped = node(address.replace(/xn--/gi, 'xn-0'));
    return swapped === null ? null : swapped.replaceAll('xn-0', 'xn--');
  },
};

// Addresses of the kinds the program meets, valid and not.
const FIXED = [
  "https://releases.zoravik.app/zoravik/release.json",
  "HTTPS://Releases.Zoravik.APP/zoravik/release.json",
  "  https://example.com/a\t\n  ",
  "\x01\x1F https://example.com/ \x7F",  // DEL is not stripped
  "http://exa\tmple.co\nm/pa\rth",
  "https://example.com",
  "https://example.com:443/x",
  "http://example.com:80/",
  "http://example.com:8080",
  "http://example.com:0080/",
  "http://example.com:/",
  "ftp://example.com:21/file",
  "ws://example.com:80/",
  "wss://example.com:444/",
  "https://example.com:65536/",
  "https://example.com:12a/",
  "http://user:pass@example.com/",
  "http://user@example.com/",
  "http://:pass@example.com/",
  "http://@example.com/",
  "http://us er:p@ss:w@example.com/",
  "http://a%40b:c%3Ad@example.com/",
  "http://usér:pässword@example.com/",
  "http://example.com/a b/\"q\"/<x>/`/{y}/^/|",
  "http://example.com/%7e/%zz/%",
  "http://example.com/中文/é",
  "http://example.com/a/./b/../c",
  "http://example.com/a/b/..",
  "http://example.com/a/b/.",
  "http://example.com/a/%2e/b/%2E%2e/c",
  "http://example.com/../../x",
  "http://example.com\\a\\b",
  "http:\\\\example.com\\x",
  "http:example.com/x",
  "http:/example.com/x",
  "http:////example.com///x",
  "http://example.com?q=a b&c='d'\"<>#frag ment`<>\"",
  "http://example.com/?",
  "http://example.com/#",
  "http://example.com/?中=文#片段",
  "http://EXAMPLE.com./",
  "http://ex%41mple.com/",
  "http://127.0.0.1:8080/release.json",
  "http://0x7f.1/",
  "http://2130706433/",
  "http://0177.0.0.1/",
  "http://127.1/",
  "http://1.2.3.4.5/",
  "http://256.0.0.1/",
  "http://1.2.3.08/",
  "http://1.2.3/",
  "http://0x100000000/",
  "http://foo.0x/",
  "http://[::1]:8080/",
  "http://[0:0:0:0:0:0:0:1]/",
  "http://[2001:DB8:0:0:1:0:0:1]/",
  "http://[2001:db8::0:0:1]/",
  "http://[1:0:0:2:0:0:0:3]/",
  "http://[::ffff:127.0.0.1]/",
  "http://[::]/",
  "http://[1::]/",
  "http://[::1/",
  "http://[zz::1]/",
  "http://exa mple.com/",
  "http://exa<mple.com/",
  "http://exa%20mple.com/",
  "http://exa^mple.com/",
  "http://exa%mple.com/",
  "http:///x",
  "http://",
  "https://:443/",
  "http://user@/",
  "",
  "   ",
  "example.com/release.json",
  "/zoravik/release.json",
  "1http://example.com/",
  "://example.com/",
  "ftp://files.example.com/zoravik/release.json",
  "FTP://Files.Example.com",
  "file:///etc/passwd",
  "file://localhost/etc/passwd",
  "file://server/share/x",
  "file:/etc/passwd",
  "mailto:someone@example.com",
  "foo://Host.Example/Path/../x?Q#F",
  "foo://user:pw@host:99/",
  "foo:/a/./b",
  "foo:opaque path?x#y",
  "javascript:alert(1)",
  "data:text/plain,hello",
  "urn:isbn:0451450523",
  "git+ssh://git@example.com/repo",
  "http://example.com/a?b#c?d#e",
  "HTTP://EXAMPLE.COM:080",
  "http://user:pa:ss@host/",
  "http://a@b@host/",
  "https://host/%2F/%2e%2E/",
  "http://host/a/../../",
  "http://host/.//x",
  "foo://host:0080/",
  "foo://[::1]:1/",
  "foo://ho%st/",
  "foo:///x",
  "foo://",
  "foo:",
  "http://host:99999999999999999999/",
  "http://0x/",
  "http://0xffffffff/",
  "http://4294967296/",
  "http://1.2.3.4./",
  "http://1.2.3.4../",
  "http://.example.com/",
  "http://example..com/",
  "http://[::1]x/",
  "http://[::1]:/",
  "https://example.com/zoravik/release.json?token=a%20b+c",
  // internationalised names
  "http://bücher.example/",
  "http://BÜCHER.example/",
  "https://中文.测试/zoravik/release.json",
  "http://faß.de/",
  "http://xn--bcher-kva.example/",
  "http://xn--a.example/",
  "http://xn--abc-/",
  "http://www.xn--example-/x",
  "http://XN--/",
  "foo:opaque  ?x",
  "foo:opaque \t #x",
  "http://example.com/^?^#^",
  "foo://h/^?^#^",
  "foo:^?^",
  "http://b%C3%BCcher.example/",
  "http://%F0%9F%92%A9.example/",
  "http://ａｂｃ.example/",
  "http://１２７.０.０.１/",
  "http://a\u200Db.example/",
  "http://-leading.example/",
  "http://under_score.example/",
  "http://%C3%28.example/",
  "http://\u05D0\u0031.example/",
  // What the page-command policy meets.
  'http://127.0.0.1:4310/a?filter[a]=1',
  'http://127.0.0.1:4310/b#/files[0]',
  'http://127.0.0.1:4310/d?sort[0]=name#/a[1]',
  'http://127.0.0.1:4310/?q={a}|^`%zz#x{b}|^`#%',
  'http://localhost:0/', 'http://localhost:65535/', 'http://localhost:65536/',
  'http://localhost:4294967376/', 'http://127.0.0.1:00080/', 'http://127.0.0.1:0000004310/',
  'http://localhost./', 'http://127.0.0.1./', 'http://LocalHost:1/', 'http://127.1:1/',
  'http://0x7f.0.0.1:1/', 'http://0x7f000001:1/', 'http://017700000001/',
  'http://127.0.0.1@evil.example/', 'http://u:p@127.0.0.1:1/', 'http://a@b@127.0.0.1/',
  'http://127.0.0.1%2F@evil.example/', 'http://127.0.0.1:1\\@evil.example/',
  'http://[::ffff:127.0.0.1]:1/', 'http://%6c%6fcalhost:1/',
  // The reader's former faults.
  'file://host:80/x', 'file://user@host/x', 'file://u:p@host/x', 'file://:80/x', 'file://@/x',
  'foo://:80/', 'foo://@/', 'foo://u@/', 'foo://u@:80/', 'foo://:80', 'foo://[::1]:80/',
  // Windows drive letters in file URLs.
  'file:///C:/x', 'file://C:/x', 'file:///c|/x/../..', 'file:/C|/x', 'file:C:/x', 'file:///C:/../..',
  'file://example.net/C:/x', 'file:///C:x', 'file:///CC:/x', 'file:\\\\C:\\x',
  ...INTENTIONAL.map((d) => d.address),
];

// A small, fast, seeded generator (mulberry32): the same table on every run and machine.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(next() * list.length)];
  return {next, pick};
}

// Pieces of addresses; right-to-left letters and "xn--" labels that decode to ASCII are left
// out here (the IDNA differences are listed in INTENTIONAL).
const SCHEMES = ['http', 'HTTP', 'https', 'ws', 'wss', 'ftp', 'file', 'FiLe', 'foo', 'a+b.c-d',
  'git+ssh', 'mailto', 'data', 'javascript', '1ab', 'h ttp', 'ht%74p', ''];
const AFTER_SCHEME = [':', '://', '://', '://', ':/', ':///', ':\\\\', ':/\\', '://\\', ':////',
  ''];
const CREDENTIALS = ['', '', '', '', 'u@', 'u:p@', ':p@', '@', 'u:@', 'a@b@', 'us er:p@ss@',
  '%40:%3A@', '\u00FC:\u00DF@', 'u:p:q@', 'a[b]:c^d|e@', '127.0.0.1@'];
const HOSTS = ['example.com', 'EXAMPLE.COM', 'example.com.', 'example.com..', 'localhost',
  'LOCALHOST', 'localhost.', '127.0.0.1', '127.0.0.1.', '127.1', '0x7f.1', '0x7F000001',
  '2130706433', '0177.0.0.1', '1.2.3.4.', '1.2.3.4..', '256.1.1.1', '1.256', '1.2.65536',
  '0x100000000', '4294967295', '4294967296', 'foo.0x', 'foo.09', '0x', '09.1', '1.2.3.08',
  '[::1]', '[::FFFF:127.0.0.1]', '[1:2:3:4:5:6:7:8]', '[1:0:0:2:0:0:0:3]', '[1::2::3]', '[::1',
  '[0::]', '[::01.2.3.4]', '[1:2:3:4:5:6:7:8:9]', 'b\u00FCcher.de', 'B\u00DCCHER.de',
  'xn--bcher-kva.de', 'fa\u00DF.de', '\uFF41\uFF42\uFF43.com', '%41bc.com', 'a%2Eb', 'a b',
  'a^b', 'a|b', 'a%b', 'a%25b', 'a%00b', '', 'ex_ample.com', '-x-.com', '\u4E2D\u6587.\u6D4B\u8BD5',
  '\u{1F4A9}.la', 'a..b', '.', '..', 'a\u200Db.com', 'xn--a.com', 'xn--.com', 'a<b', 'a{b}',
  'a\u3002b', '\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11', 'a:b', 'x.0x7f.1', '%F0%9F%92%A9.la',
  '%C3%28.la', 'a%2fb', '1.2.3.4.5'];
const PORTS = ['', '', '', ':', ':0', ':80', ':443', ':21', ':0080', ':00000000000000000443',
  ':65535', ':65536', ':99999999999', ':8a', ':+1', ':-1', ':1:2', ':4294967376'];
const PATHS = ['', '', '/', '/a/b', '/a/./b/../c', '/..', '/../../x', '/%2e%2E/x', '/a/%2e',
  '/a b', '/{x}', '/^|`', '/%zz', '/%', '/\u00E9', '\\a\\b', '//x', '/.//x', '/C:/x', '/c|/y',
  '/a;b=c', '/a:b@c', '/\u4E2D', '/a\u0001b', '/a\u007Fb', '/[a]', '/"<>'];
const QUERIES = ['', '', '', '?', '?a=1', '?filter[a]=1', '?sort[0]=name', "?a b'\"<>", '?%zz',
  '?{}|^`', '?\u00E9', '?a?b', '?%', '?a\u0000b'];
const FRAGMENTS = ['', '', '', '#', '#/files[0]', '#/a[1]', '#a b`<>"', '#a#b', '#%zz', '#{}|^',
  '#\u00E9', '#%'];
const NOISE = ['', '', '', '', ' ', '\t', '\n', '\r\n', '\u0001', '\u001F', '\u007F', '\u00A0'];

function generate(count) {
  const {next, pick} = generator(0x5EED1D);
  const out = [];
  for (let i = 0; i < count; i++) {
    let address = pick(SCHEMES) + pick(AFTER_SCHEME) + pick(CREDENTIALS) + pick(HOSTS) +
        pick(PORTS) + pick(PATHS) + pick(QUERIES) + pick(FRAGMENTS);
    // Spaces and controls around the address, or a tab or newline inside it.
    if (next() < 0.15) address = pick(NOISE) + address + pick(NOISE);
    if (next() < 0.1) {
      const at = Math.floor(next() * (address.length + 1));
      address = address.slice(0, at) + pick(['\t', '\n', '\r']) + address.slice(at);
    }
    out.push(address);
  }
  return out;
}

const table = [...FIXED, ...generate(4000)];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zoravik-web-url-'));
let ours;
try {
  const input = path.join(dir, 'addresses.json');
  fs.writeFileSync(input, JSON.stringify(table));
  ours = JSON.parse(execFileSync(tool, [input], {maxBuffer: 64 * 1024 * 1024}).toString('utf8'));
} finally {
  fs.rmSync(dir, {recursive: true, force: true});
}
assert.equal(ours.length, table.length);

const intentional = new Map(INTENTIONAL.map((d) => [d.address, d]));
const rules = [ASCII_XN, ...NEWER_STANDARD];
const changedBy = new Map(rules.map((r) => [r, 0]));
// What the reader must give for one address, counting the rules that change Node's reading.
const expectation = (address) => {
  if (intentional.has(address)) return intentional.get(address).ours;
  let href = node(address);
  if (href === null && (href = ASCII_XN.expect(address)) !== null) {
    changedBy.set(ASCII_XN, changedBy.get(ASCII_XN) + 1);
  }
  if (href === null) return null;
  for (const rule of NEWER_STANDARD) {
    const adjusted = rule.adjust(href);
    if (adjusted !== href) changedBy.set(rule, changedBy.get(rule) + 1);
    href = adjusted;
  }
  return href;
};
const mismatches = [];
let parsed = 0;
for (let i = 0; i < table.length; i++) {
  const address = table[i];
  const expected = expectation(address);
  if (ours[i] !== null) parsed++;
  if (ours[i] !== expected) {
    mismatches.push({address, ours: ours[i], expected, node: node(address)});
  }
}
for (const m of mismatches.slice(0, 50)) console.log(JSON.stringify(m));
for (const rule of rules) console.log(`${changedBy.get(rule)} rows: ${rule.why}`);
console.log(`${table.length} addresses, ${parsed} read, ${table.length - parsed} refused, ` +
            `${INTENTIONAL.length} intentional differences, ${mismatches.length} mismatches ` +
            `(node ${process.version}, its URL parser Ada ${process.versions.ada ?? "?"})`);
for (const rule of rules) assert.ok(changedBy.get(rule) > 0, `a rule that changes nothing: ${rule.why}`);
// The table must exercise both outcomes, or it tests nothing.
assert.ok(parsed > table.length / 4 && parsed < table.length * 3 / 4, 'a one-sided table');
assert.equal(mismatches.length, 0);
