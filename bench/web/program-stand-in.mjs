// The program as a real server on this machine for the interface's
// benchmarks, so that the page's requests and hub messages travel as they do
// in use: the built page under /ui/, fixed API replies, the hub at /ws, and
// streaming-server signalling that answers every offer.
//
//   const program = await startProgramStandIn({ dist, replies });
//   program.url            the page's address
//   program.push(message)  a hub message to every page
//   program.close()
//
// benchArguments(usage) reads "--name value" options, requiring --dist;
// openBenchPage(program) opens the page in headless Chromium with live views
// that need no network.

import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// The web interface's folder (its test helpers and packages).
const webFolder = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

export function benchArguments(usage) {
  const option = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : fallback;
  };
  const dist = option('--dist', '');
  if (!dist) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return { dist: resolve(dist), option };
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.ico': 'image/vnd.microsoft.icon' };

export const envelope = (data) => ['application/json', JSON.stringify({ code: 'SUCCESS', data, message: null }) + '\n'];

// replies: "METHOD /path" -> [content type, body]
export async function startProgramStandIn({ dist, replies }) {
  const { WebSocketServer } = await import(join(webFolder, 'node_modules/ws/wrapper.mjs'));
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/ui/')) {
      const name = url.pathname === '/ui/' ? 'index.html' : url.pathname.slice(4);
      try {
        const body = await readFile(join(dist, name));
        res.writeHead(200, { 'Content-Type': types[extname(name)] ?? 'application/octet-stream' });
        return res.end(body);
      } catch {
        res.writeHead(404);
        return res.end();
      }
    }
    const reply = replies[`${req.method} ${url.pathname}`];
    res.writeHead(reply ? 200 : 404, { 'Content-Type': reply ? reply[0] : 'text/plain' });
    res.end(reply ? reply[1] : '404 page not found\n');
  });
  const hubClients = new Set();
  const sockets = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    sockets.handleUpgrade(req, socket, head, (ws) => {
      if (url.pathname === '/ws') {
        hubClients.add(ws);
        ws.on('close', () => hubClients.delete(ws));
        return;
      }
      ws.on('message', (data) => {
        if (JSON.parse(String(data)).type === 'webrtc/offer') ws.send(JSON.stringify({ type: 'webrtc/answer', value: 'v=0\r\nbench' }));
      });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/ui/`,
    push: (message) => hubClients.forEach((ws) => ws.send(JSON.stringify(message))),
    close: () => server.listening && server.close(),
  };
}

// Main-thread time and the JS heap of a page, through the DevTools protocol.
export async function pageMeters(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  return {
    cdp,
    // Seconds of main-thread work since the page began.
    taskSeconds,
    async heapAfterCollection() {
      await cdp.send('HeapProfiler.collectGarbage');
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    },
    // Seconds of main-thread work per second over the given span.
    async busyPerSecond(seconds) {
      const before = await taskSeconds();
      const started = Date.now();
      await new Promise((r) => setTimeout(r, seconds * 1000));
      return ((await taskSeconds()) - before) / ((Date.now() - started) / 1000);
    },
  };
}

export async function openBenchPage(program) {
  const { openBrowser } = await import(join(webFolder, 'test/browser.mjs'));
  const { fakePeerConnections } = await import(join(webFolder, 'test/screens/fake-program.mjs'));
  const browser = await openBrowser();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.addInitScript(fakePeerConnections);
  await page.goto(program.url);
  return {
    page,
    // Ends the browser and the program (a program shared by pages ends with the first of them).
    async close() {
      await browser.close();
      program.close();
    },
  };
}
