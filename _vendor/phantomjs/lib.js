// What the stand-in and the warm browser share: the deny list, the checked
// name resolution, telling whether the server that started a browser still
// runs, and reading (and cropping) a screenshot.
'use strict';

const dns = require('node:dns');
const fs = require('node:fs');
const net = require('node:net');
const zlib = require('node:zlib');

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

// ---- PNG: just enough to check a screenshot's size and to crop one.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function readPng(data) {
  if (data.length < 33 || !data.subarray(0, 8).equals(PNG_SIGNATURE)) {
    throw new Error('the screenshot is not a PNG');
  }
  const chunks = [];
  let off = 8;
  while (off + 12 <= data.length) {
    const len = data.readUInt32BE(off);
    const type = data.toString('latin1', off + 4, off + 8);
    if (off + 12 + len > data.length) throw new Error('the screenshot is truncated');
    chunks.push({type, body: data.subarray(off + 8, off + 8 + len)});
    off += 12 + len;
    if (type === 'IEND') break;
  }
  const ihdr = chunks[0];
  if (!ihdr || ihdr.type !== 'IHDR' || ihdr.body.length !== 13) {
    throw new Error('the screenshot has no header');
  }
  return {
    width: ihdr.body.readUInt32BE(0),
    height: ihdr.body.readUInt32BE(4),
    depth: ihdr.body[8],
    colorType: ihdr.body[9],
    interlace: ihdr.body[12],
    chunks,
  };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The raw rows of an 8-bit, non-interlaced grey, RGB, grey+alpha or RGBA PNG.
function decodeRows(png) {
  const channels = {0: 1, 2: 3, 4: 2, 6: 4}[png.colorType];
  if (png.depth !== 8 || !channels || png.interlace !== 0) {
    throw new Error(`cannot crop a PNG of depth ${png.depth}, colour type ${png.colorType}`);
  }
  const idat = Buffer.concat(png.chunks.filter((c) => c.type === 'IDAT').map((c) => c.body));
  const raw = zlib.inflateSync(idat);
  const bpp = channels;
  const stride = png.width * bpp;
  if (raw.length < png.height * (stride + 1)) throw new Error('the screenshot is truncated');
  const rows = [];
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < png.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? line[x - bpp] : 0;
      const b = prev[x];
      const c = x >= bpp ? prev[x - bpp] : 0;
      switch (filter) {
        case 0: break;
        case 1: line[x] = (line[x] + a) & 0xff; break;
        case 2: line[x] = (line[x] + b) & 0xff; break;
        case 3: line[x] = (line[x] + ((a + b) >> 1)) & 0xff; break;
        case 4: line[x] = (line[x] + paeth(a, b, c)) & 0xff; break;
        default: throw new Error(`bad PNG filter ${filter}`);
      }
    }
    rows.push(line);
    prev = line;
  }
  return {rows, bpp};
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

// The top-left width x height of a larger screenshot, as a new PNG.
function cropPng(data, width, height) {
  const png = readPng(data);
  const {rows, bpp} = decodeRows(png);
  const out = [];
  for (let y = 0; y < height; y++) {
    out.push(Buffer.from([0]), rows[y].subarray(0, width * bpp));
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = png.colorType;
  return Buffer.concat([
    PNG_SIGNATURE,
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(out))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

module.exports = {DEFAULT_DENY, cropPng, readPng, resolveChecked, isDenied, parseDenyList, processGroup, serverAlive, startTime};
