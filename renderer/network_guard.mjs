// The one way out of the renderer's browser: a SOCKS5 proxy on 127.0.0.1
// that every connection of the browser goes through (documents, frames,
// images, fetches, every hop of a redirect, WebSockets, the browser's own
// requests) and that connects only to hosts on the internet.
//
// The browser hands every name to the proxy unresolved. The proxy resolves
// it, refuses it when any of its addresses is local or private, and connects
// to an address it has checked, so that a second answer of the name server
// cannot lead elsewhere. The watermark origin's own host and port are let
// through by name: they are configured, and on loopback in tests.
//
// A refused connection is a network error for the page, as for an address
// that does not answer.

import { lookup } from 'node:dns/promises';
import { once } from 'node:events';
import { createServer, connect, isIP } from 'node:net';

import { isPublicAddress } from './address_rules.mjs';

const SOCKS_VERSION = 5;
const NO_AUTHENTICATION = 0;
const NO_ACCEPTABLE_METHOD = 0xff;
const CONNECT = 1;
const ADDRESS_IPV4 = 1;
const ADDRESS_NAME = 3;
const ADDRESS_IPV6 = 4;
const REPLY_SUCCEEDED = 0;
const REPLY_NOT_ALLOWED = 2;
const REPLY_HOST_UNREACHABLE = 4;
const REPLY_COMMAND_NOT_SUPPORTED = 7;
const REPLY_ADDRESS_NOT_SUPPORTED = 8;
// What the page is told of refused addresses: the first few are enough to
// explain an empty watermark.
const MAX_REFUSALS_KEPT = 20;

class Refusal extends Error {}

// Exactly count bytes of the handshake.
async function readExactly(socket, count) {
  for (;;) {
    const chunk = socket.read(count);
    if (chunk) {
      if (chunk.length < count) throw new Error('proxy client closed');
      return chunk;
    }
    if (socket.readableEnded || socket.destroyed) throw new Error('proxy client closed');
    await Promise.race([once(socket, 'readable'), once(socket, 'close')]);
  }
}

function reply(socket, code) {
  // The bound address is not used by the browser: 0.0.0.0:0.
  socket.write(Buffer.from([SOCKS_VERSION, code, 0, ADDRESS_IPV4, 0, 0, 0, 0, 0, 0]));
}

function ipv6Text(bytes) {
  const groups = [];
  for (let i = 0; i < 16; i += 2) groups.push(bytes.readUInt16BE(i).toString(16));
  return groups.join(':');
}

// The target of one CONNECT request: {host, port}.
async function readTarget(socket) {
  const [version, methodCount] = await readExactly(socket, 2);
  if (version !== SOCKS_VERSION) throw new Error('not a SOCKS5 client');
  const methods = await readExactly(socket, methodCount);
  if (!methods.includes(NO_AUTHENTICATION)) {
    socket.end(Buffer.from([SOCKS_VERSION, NO_ACCEPTABLE_METHOD]));
    throw new Error('no acceptable authentication');
  }
  socket.write(Buffer.from([SOCKS_VERSION, NO_AUTHENTICATION]));
  const [, command, , addressType] = await readExactly(socket, 4);
  let host;
  if (addressType === ADDRESS_IPV4) {
    host = [...(await readExactly(socket, 4))].join('.');
  } else if (addressType === ADDRESS_IPV6) {
    host = ipv6Text(await readExactly(socket, 16));
  } else if (addressType === ADDRESS_NAME) {
    const [length] = await readExactly(socket, 1);
    host = (await readExactly(socket, length)).toString('latin1');
  } else {
    reply(socket, REPLY_ADDRESS_NOT_SUPPORTED);
    throw new Error('unknown address type');
  }
  const port = (await readExactly(socket, 2)).readUInt16BE(0);
  if (command !== CONNECT) {
    reply(socket, REPLY_COMMAND_NOT_SUPPORTED);
    throw new Error('only CONNECT is served');
  }
  return { host: host.replace(/^\[(.*)\]$/, '$1'), port };
}

// A host as the URL parser writes it, so that two spellings of one address
// compare equal ("[::1]" and "0:0::1", "Example.COM" and "example.com").
function canonicalHost(host) {
  const bare = host.replace(/^\[(.*)\]$/, '$1');
  try {
    return new URL(`http://${isIP(bare) === 6 ? `[${bare}]` : bare}/`).hostname;
  } catch {
    return bare.toLowerCase();
  }
}

// The host and port of an origin, as the proxy sees them.
function endpointOf(origin) {
  if (!origin) return null;
  const url = new URL(origin);
  const port = url.port ? Number(url.port) : url.protocol === 'https:' ? 443 : 80;
  return { host: url.hostname, port };
}

function isEndpoint(target, endpoint) {
  return !!endpoint && target.port === endpoint.port && canonicalHost(target.host) === endpoint.host;
}

// The addresses the proxy may connect to for this target, checked.
async function checkedAddresses(target) {
  if (isIP(target.host)) {
    if (!isPublicAddress(target.host)) throw new Refusal('is a local or private address');
    return [target.host];
  }
  // A name that does not resolve fails as any unreachable host does.
  const answers = await lookup(target.host, { all: true, verbatim: true });
  const local = answers.find((answer) => !isPublicAddress(answer.address));
  if (local) throw new Refusal(`resolves to ${local.address}, a local or private address`);
  return answers.map((answer) => answer.address);
}

// Tries the addresses in turn; track sees every connection, open or not.
async function connectToFirst(addresses, port, track) {
  let lastError = new Error('no address');
  for (const host of addresses) {
    const upstream = track(connect({ host, port }));
    try {
      await once(upstream, 'connect');
      return upstream;
    } catch (error) {
      upstream.destroy();
      lastError = error;
    }
  }
  throw lastError;
}

// Starts the proxy. Gives {server: "socks5://127.0.0.1:<port>", refusals:
// the refused targets, each once, as "host:port why", close()}.
export async function startNetworkGuard(allowedOrigin) {
  const allowed = endpointOf(allowedOrigin);
  const sockets = new Set();
  const refusals = [];
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
    return socket;
  };

  async function serve(client) {
    track(client);
    const target = await readTarget(client);
    let upstream;
    try {
      upstream = isEndpoint(target, allowed)
        ? await connectToFirst([target.host], target.port, track)
        : await connectToFirst(await checkedAddresses(target), target.port, track);
    } catch (error) {
      if (error instanceof Refusal) {
        const host = isIP(target.host) === 6 ? `[${target.host}]` : target.host;
        const refusal = `${host}:${target.port} ${error.message}`;
        if (refusals.length < MAX_REFUSALS_KEPT && !refusals.includes(refusal)) refusals.push(refusal);
        reply(client, REPLY_NOT_ALLOWED);
      } else {
        reply(client, REPLY_HOST_UNREACHABLE);
      }
      client.end();
      return;
    }
    if (client.destroyed) return upstream.destroy();
    reply(client, REPLY_SUCCEEDED);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  }

  const server = createServer((client) => serve(client).catch(() => client.destroy()));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    server: `socks5://127.0.0.1:${server.address().port}`,
    refusals,
    close() {
      server.close();
      for (const socket of sockets) socket.destroy();
    },
  };
}
