// The addresses a watermark page may reach through the renderer's network
// guard: hosts on the internet, never this machine or the local network, in
// any spelling of an address.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { isPublicAddress } from '../../../renderer/address_rules.mjs';

const cases = {
  'IPv4 on the internet': [['93.184.216.34', true], ['8.8.8.8', true], ['172.32.0.1', true],
    ['100.128.0.1', true], ['223.255.255.255', true], ['11.0.0.1', true]],
  'IPv4 loopback and unspecified': [['127.0.0.1', false], ['127.255.0.9', false], ['0.0.0.0', false],
    ['0.1.2.3', false]],
  'IPv4 private, shared and link-local': [['10.1.2.3', false], ['172.16.0.1', false], ['172.31.255.255', false],
    ['192.168.1.1', false], ['100.64.0.1', false], ['100.127.255.255', false], ['169.254.169.254', false]],
  'IPv4 multicast, reserved, broadcast': [['224.0.0.1', false], ['239.1.1.1', false], ['240.0.0.1', false],
    ['255.255.255.255', false]],
  'IPv6 on the internet': [['2001:4860:4860::8888', true], ['2606:4700::1111', true], ['[2001:db8::1]', true]],
  'IPv6 loopback, unspecified and compatible': [['::1', false], ['[::1]', false], ['0:0:0:0:0:0:0:1', false],
    ['::', false], ['::7f00:1', false], ['::8.8.8.8', false]],
  'IPv6 unique local, link-local, site-local, multicast': [['fc00::1', false], ['fd12:3456::1', false],
    ['fe80::1', false], ['fe80::1%lo', false], ['febf::1', false], ['fec0::1', false], ['ff02::1', false]],
  'IPv4 inside IPv6 is judged by the IPv4 address': [['::ffff:127.0.0.1', false], ['::ffff:7f00:1', false],
    ['::FFFF:10.0.0.1', false], ['::ffff:c0a8:101', false], ['::ffff:8.8.8.8', true], ['::ffff:808:808', true],
    ['64:ff9b::7f00:1', false], ['64:ff9b::8.8.8.8', true], ['64:ff9b:1::1', false], ['2002:7f00:1::1', false],
    ['2002:0808:0808::1', true]],
  'not an address': [['localhost', false], ['example.com', false], ['', false], ['127.1', false], ['999.1.1.1', false]],
};

for (const [rule, rows] of Object.entries(cases)) {
  test(rule, () => {
    for (const [address, expected] of rows) assert.equal(isPublicAddress(address), expected, address);
  });
}
