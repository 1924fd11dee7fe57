// What the stand-in and the warm browser share: the deny list, the checked
// name resolution, and telling whether the server that started a browser
// still runs.
'use strict';

const dns = require('node:dns');
const fs = require('node:fs');
const net = require('node:net');

// Link-local in both families (where clouds serve instance credentials, at
// 169.254.169.254) and the IPv6 address of that service on EC2.
const DEFAULT_DENY = '169.254.0.0/16,fe80::/10,fd00:ec2::254';

// A net.BlockList from a list of addresses and CIDR ranges separated by
// commas or blanks. Unset or empty means the default; "none" denies
// nothing. Throws with the offending entry for anything else.
function parseDenyList(text) {
  const list = new net.BlockList();
  const source = text === undefined || text.trim() === '' ? DEFAULT_DENY : text;
  if (source.trim().toLowerCase() === 'none') return list;
  for (const entry of source.split(/[\s,]+/).filter(Boolean)) {
    const m = /^([^/]+)(?:\/(\d{1,3}))?$/.exec(entry);
    const family = m && net.isIP(m[1]);
    const bits = m && m[2] !== undefined ? Number(m[2]) : null;
    if (!family || (bits !== null && bits > (family === 4 ? 32 : 128))) {
      throw new Error(`PLEXORA_RENDER_DENY: "${entry}" is not an address or a CIDR range`);
    }
    const type = family === 4 ? 'ipv4' : 'ipv6';
    if (bits === null) list.addAddress(m[1], type);
    else list.addSubnet(m[1], bits, type);
  }
  return list;
}

// The 16 bytes of an IPv6 address in any of its spellings.
function ipv6Bytes(address) {
  let text = address.replace(/%.*$/, '');
  const dotted = /(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (dotted) {
    const [a, b, c, d] = dotted[1].split('.').map(Number);
    text = text.slice(0, -dotted[1].length) + `${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`;
  }
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const left = head ? head.split(':') : [];
  const right = tail ? tail.split(':') : [];
  const groups = tail === null ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  const bytes = [];
  for (const g of groups) bytes.push((parseInt(g, 16) >> 8) & 0xff, parseInt(g, 16) & 0xff);
  return bytes;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d, in any spelling) is
// judged as the IPv4 address it stands for.
function isDenied(list, address) {
  const family = net.isIP(address.replace(/%.*$/, ''));
  if (!family) return true;
  if (family === 6) {
    const b = ipv6Bytes(address);
    if (b.slice(0, 10).every((x) => x === 0) && b[10] === 0xff && b[11] === 0xff) {
      return list.check(b.slice(12).join('.'), 'ipv4');
    }
    return list.check(address.replace(/%.*$/, ''), 'ipv6');
  }
  return list.check(address, 'ipv4');
}

// Resolves `host` once and resolves with the address to connect to, or
// rejects (with `denied` set) when any of its addresses is denied. An
// address literal is judged as it stands. Connecting to exactly the
// address judged here leaves nothing for a name that resolves differently
// a moment later.
function resolveChecked(list, host) {
  const bare = host.replace(/^\[|\]$/g, '');
  return new Promise((resolve, reject) => {
    const judge = (addresses) => {
      const bad = addresses.find((a) => isDenied(list, a.address));
      if (bad) {
        const refused = new Error(`${host} resolves to ${bad.address}, a denied address`);
        refused.code = 'EACCES';
        refused.denied = bad.address;
        return reject(refused);
      }
      resolve(addresses[0]);
    };
    const family = net.isIP(bare.replace(/%.*$/, ''));
    if (family) return judge([{address: bare, family}]);
    dns.lookup(bare, {all: true, verbatim: true}, (err, addresses) => {
      if (err) return reject(err);
      if (!addresses.length) return reject(new Error(`${host} has no address`));
      judge(addresses);
    });
  });
}

function statFields(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// The start time of a process in clock ticks since boot, as text; with the
// pid it names the process for good (a pid alone may be reused).
function startTime(pid) {
  const f = statFields(pid);
  return f ? f[19] : '';
}

function processGroup(pid) {
  const f = statFields(pid);
  return f ? Number(f[2]) : -1;
}

function serverAlive(pid, start) {
  const f = statFields(pid);
  return f !== null && f[0] !== 'Z' && f[19] === start;
}

module.exports = {DEFAULT_DENY, resolveChecked, isDenied, parseDenyList, processGroup, serverAlive, startTime};
