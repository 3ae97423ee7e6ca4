// Which network addresses a watermark page may reach: hosts on the internet
// only. A page must not reach this machine (the printing service and
// everything else listening on loopback) or the local network.
//
//   IPv4 refused   0.0.0.0/8 unspecified, 127.0.0.0/8 loopback, 169.254.0.0/16 link-local,
//                  10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 private, 100.64.0.0/10 shared
//                  (carrier NAT), 224.0.0.0/3 multicast, reserved and broadcast
//   IPv6 refused   ::/96 (unspecified, loopback, IPv4-compatible), fc00::/7 unique local,
//                  fe80::/10 link-local, fec0::/10 site-local, ff00::/8 multicast,
//                  64:ff9b:1::/48 local NAT64
//   IPv6 judged by the IPv4 address inside
//                  ::ffff:0:0/96 mapped, 64:ff9b::/96 NAT64, 2002::/16 6to4
//   anything that is not an address: refused

import { isIP } from 'node:net';

const refusedIPv4 = [
  ['0.0.0.0', 8],
  ['127.0.0.0', 8],
  ['169.254.0.0', 16],
  ['10.0.0.0', 8],
  ['172.16.0.0', 12],
  ['192.168.0.0', 16],
  ['100.64.0.0', 10],
  ['224.0.0.0', 3],
].map(([network, bits]) => [ipv4Number(network), bits]);

function ipv4Number(address) {
  return address.split('.').reduce((number, part) => number * 256 + Number(part), 0);
}

function isPublicIPv4Number(number) {
  const prefix = (address, bits) => Math.floor(address / 2 ** (32 - bits));
  return !refusedIPv4.some(([network, bits]) => prefix(number, bits) === prefix(network, bits));
}

// The eight 16-bit groups of an IPv6 address (a dotted IPv4 tail becomes the
// last two groups).
function ipv6Groups(address) {
  let text = address.toLowerCase();
  const dotted = text.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (dotted) {
    const number = ipv4Number(dotted[2]);
    text = `${dotted[1]}${Math.floor(number / 65536).toString(16)}:${(number % 65536).toString(16)}`;
  }
  const [head, tail] = text.split('::');
  const parse = (part) => (part ? part.split(':').map((group) => parseInt(group, 16)) : []);
  const front = parse(head);
  const back = tail === undefined ? [] : parse(tail);
  return [...front, ...new Array(8 - front.length - back.length).fill(0), ...back];
}

function isPublicIPv6(address) {
  const groups = ipv6Groups(address);
  const ipv4At = (index) => groups[index] * 65536 + groups[index + 1];
  const [first, second, third] = groups;
  if (groups.slice(0, 5).every((group) => group === 0)) {
    return groups[5] === 0xffff && isPublicIPv4Number(ipv4At(6));
  }
  if (first === 0x64 && second === 0xff9b) {
    if (groups.slice(2, 6).every((group) => group === 0)) return isPublicIPv4Number(ipv4At(6));
    if (third === 1) return false;
  }
  if (first === 0x2002) return isPublicIPv4Number(ipv4At(1));
  return (first & 0xfe00) !== 0xfc00 && (first & 0xffc0) !== 0xfe80 && (first & 0xffc0) !== 0xfec0 &&
    (first & 0xff00) !== 0xff00;
}

// Whether a page may connect to this address ("93.184.216.34", "2001:db8::1",
// also in brackets).
export function isPublicAddress(address) {
  const bare = String(address).replace(/^\[(.*)\]$/, '$1');
  switch (isIP(bare)) {
    case 4:
      return isPublicIPv4Number(ipv4Number(bare));
    case 6:
      return isPublicIPv6(bare);
    default:
      return false;
  }
}
