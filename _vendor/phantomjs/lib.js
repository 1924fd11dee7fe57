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

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4
// address it stands for.
function isDenied(list, address) {
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(address);
  if (mapped) return list.check(mapped[1], 'ipv4');
  const family = net.isIP(address);
  if (!family) return true;
  return list.check(address, family === 4 ? 'ipv4' : 'ipv6');
}

// A `lookup` for net.connect and http.request that resolves the name once,
// refuses the connection when any of its addresses is denied, and hands over
// exactly the address it checked. `onDeny(host, address)` hears of each
// refusal; the error it gets has `denied` set.
function checkedLookup(list, onDeny) {
  return (host, options, callback) => {
    if (typeof options === 'function') {
      callback = options;
      options = {};
    }
    dns.lookup(host, {all: true, verbatim: true}, (err, addresses) => {
      if (err) return callback(err);
      const bad = addresses.find((a) => isDenied(list, a.address));
      if (bad) {
        const refused = new Error(`${host} resolves to ${bad.address}, a denied address`);
        refused.code = 'EACCES';
        refused.denied = true;
        onDeny(host, bad.address);
        return callback(refused);
      }
      const wanted = options.family === 6 || options.family === 4 ? options.family : 0;
      const pick = addresses.find((a) => !wanted || a.family === wanted) || addresses[0];
      if (options.all) return callback(null, [pick]);
      callback(null, pick.address, pick.family);
    });
  };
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

module.exports = {DEFAULT_DENY, checkedLookup, isDenied, parseDenyList, processGroup, serverAlive, startTime};
