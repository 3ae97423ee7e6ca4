// The program as the page sees it, answered inside the browser: the built
// page under /ui/, the pictures of its working folder under /assets/ (the
// repository's assets folder), the API routes a test sets, and the hub at /ws.

import { readFile } from 'node:fs/promises';
import { extname, join } from 'node:path';
import { openBrowser } from '../browser.mjs';

export const origin = 'http://127.0.0.1:1984';
const dist = process.env.KIVANDOR_WEB_DIST;
const assets = process.env.KIVANDOR_ASSETS;

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.ico': 'image/vnd.microsoft.icon', '.png': 'image/png' };
const notFound = { status: 404, body: '404 page not found\n' };

// A file of one of the served folders, or 404 as the program's file server answers.
async function fileReply(folder, name) {
  if (!folder || name.split('/').includes('..')) return notFound;
  try {
    return { status: 200, body: await readFile(join(folder, name)), contentType: types[extname(name)] ?? 'application/octet-stream' };
  } catch {
    return notFound;
  }
}

export const ok = (data) => ({ status: 200, json: { code: 'SUCCESS', data, message: null } });
export const refused = (message, status = 400) => ({ status, json: { code: 'ERROR', data: null, message } });
export const lines = (...objects) => ({ status: 200, body: objects.map((o) => JSON.stringify(o)).join('\n') + '\n', type: 'application/x-ndjson' });

export function station(id, extra = {}) {
  return { id, name: id, isActive: false, cameraIds: [], previews: [], ...extra };
}

export function rtspCamera(id) {
  return {
    id,
    name: id,
    type: 'rtsp',
    mainstream: `rtsp://admin:secret@10.0.0.9:554/${id}`,
    substream: `rtsp://admin:secret@10.0.0.9:554/${id}/sub`,
    webrtcUrl: `/webrtc.html?src=${id}`,
    webrtcMainUrl: `/webrtc.html?src=${id}_mainstream`,
  };
}

export function preview(cameraId, extra = {}) {
  return { cameraId, type: 'rtsp', scanMode: 'qr', webrtc: `/webrtc.html?src=${cameraId}`, webrtcMain: `/webrtc.html?src=${cameraId}_mainstream`, thumbnailUrl: '', isPrimary: true, ...extra };
}

export class FakeProgram {
  constructor() {
    this.requests = [];
    this.files = [];
    this.hubSent = [];
    this.hubClients = [];
    this.routes = new Map([
      ['POST /api/config/lib-check', () => lines({ status: 'ok', message: 'libs are up to date' })],
      ['GET /api/auth/session', () => ok({ displayName: 'Lan' })],
      ['GET /api/auth/status', () => ok({ status: 'authenticated' })],
      ['GET /api/config/settings', () => ok({ language: 'vi' })],
      ['GET /api/version', () => ok({ update: false })],
      ['GET /api/location/list', () => ok([])],
      ['GET /api/location/event/list-active', () => ok([])],
      ['GET /api/camera/list', () => ok([])],
      ['GET /api/camera/thumbnail', () => ({ status: 404, body: '' })],
      ['GET /api/barcode/status', () => ok({ connected: true })],
      ['PUT /api/location/order', () => ok(null)],
    ]);
  }

  // handler(request) -> { status, json | body, type } or a promise of one.
  on(methodAndPath, handler) {
    this.routes.set(methodAndPath, typeof handler === 'function' ? handler : () => handler);
  }

  requested(methodAndPath) {
    return this.requests.filter((r) => `${r.method} ${r.path}` === methodAndPath);
  }

  push(message) {
    for (const ws of this.hubClients) ws.send(JSON.stringify(message));
  }

  async attach(context) {
    await context.route(`${origin}/**`, async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      if (url.pathname.startsWith('/ui/')) {
        return route.fulfill(await fileReply(dist, url.pathname === '/ui/' ? 'index.html' : url.pathname.slice('/ui/'.length)));
      }
      if (url.pathname.startsWith('/assets/')) {
        const reply = await fileReply(assets, url.pathname.slice('/assets/'.length));
        this.files.push({ path: url.pathname, status: reply.status });
        return route.fulfill(reply);
      }
      let body = request.postData();
      try {
        body = body ? JSON.parse(body) : null;
      } catch {
        // Not JSON: kept as text.
      }
      const entry = { method: request.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: request.headers(), at: Date.now() };
      this.requests.push(entry);
      const handler = this.routes.get(`${entry.method} ${entry.path}`);
      if (!handler) return route.fulfill({ status: 404, body: '404 page not found\n' });
      const reply = await handler(entry);
      if (reply === 'hang') return;
      if (reply.json !== undefined) return route.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.json) + '\n' });
      return route.fulfill({ status: reply.status, contentType: reply.type ?? 'text/plain', body: reply.body ?? '' });
    });
    await context.routeWebSocket(`${origin.replace('http', 'ws')}/ws`, (ws) => {
      this.hubClients.push(ws);
      ws.onMessage((message) => this.hubSent.push(JSON.parse(String(message))));
      ws.onClose(() => (this.hubClients = this.hubClients.filter((c) => c !== ws)));
    });
  }
}

// A browser whose pages reach only the fake program; storage seeds local
// storage before the page's own code runs, and so does init (after the
// clock is installed).
export async function openPage(program, { storage = {}, clock = false, init = null, url = `${origin}/ui/`, live = null } = {}) {
  const browser = await openBrowser();
  await program.attach(browser.context);
  const offers = live ? await answerLiveViews(browser.context, live) : [];
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  if (live) await page.addInitScript(fakePeerConnections);
  if (Object.keys(storage).length > 0) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (clock) await page.clock.install();
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, offers, close: () => browser.close() };
}

// Stops the page's installed clock about where it is, so that from then on
// only the test moves it. The clock runs on while the page is asked for its
// time, so the stop lies a little ahead, further on each retry.
export async function pauseClock(page) {
  for (let ahead = 20; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (error) {
      if (ahead > 2000) throw error;
    }
  }
}

export async function eventually(check, { timeout = 15000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      if (Date.now() > end) throw error;
    }
    if (Date.now() > end) throw new Error(`not met within ${timeout} ms: ${check}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Peer connections that need no network: an answer connects them at once
// and a canvas stands in for the camera. Candidates added before the answer
// are marked, so tests can see that the page queued them.
export function fakePeerConnections() {
  window.__peers = [];
  window.RTCPeerConnection = class {
    constructor(config) {
      this.config = config;
      this.connectionState = 'new';
      this.transceivers = [];
      this.added = [];
      this.remoteDescription = null;
      window.__peers.push(this);
    }
    addTransceiver(kind, init) {
      this.transceivers.push(`${kind}:${init.direction}`);
    }
    async createOffer() {
      return { type: 'offer', sdp: 'v=0\r\nfake-offer' };
    }
    async setLocalDescription(description) {
      this.localDescription = description;
      setTimeout(() => this.onicecandidate?.({ candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host' } }), 0);
    }
    async setRemoteDescription(description) {
      this.remoteDescription = description;
      setTimeout(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 640;
        canvas.height = 360;
        const draw = canvas.getContext('2d');
        setInterval(() => draw.fillRect(0, 0, 640, 360), 100);
        const stream = canvas.captureStream(10);
        this.ontrack?.({ streams: [stream], track: stream.getVideoTracks()[0] });
        this.connectionState = 'connected';
        this.onconnectionstatechange?.();
      }, 0);
    }
    async addIceCandidate(candidate) {
      this.added.push({ ...candidate, afterAnswer: this.remoteDescription !== null });
    }
    close() {
      this.connectionState = 'closed';
    }
  };
}

// The streaming server's signalling: answers every offer (a candidate first,
// to be queued, then the answer) unless silent.
export async function answerLiveViews(context, { silent = false } = {}) {
  const offers = [];
  await context.routeWebSocket(/\/api\/ws\?src=/, (ws) => {
    ws.onMessage((text) => {
      const message = JSON.parse(String(text));
      if (message.type !== 'webrtc/offer') return;
      offers.push({ url: ws.url(), sdp: message.value });
      if (silent) return;
      ws.send(JSON.stringify({ type: 'webrtc/candidate', value: 'candidate:2 1 udp 1 127.0.0.1 10 typ host' }));
      ws.send(JSON.stringify({ type: 'webrtc/answer', value: 'v=0\r\nfake-answer' }));
    });
  });
  return offers;
}
