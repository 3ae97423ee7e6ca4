// Renders one watermark page to PDF for the printing service.
//
// Input: one JSON job on standard input:
//   output, width, height    the PDF to write and its paper size ("4.0000in"; both "" for A4)
//   mode                     "url" or "html"
//   url, isolate             url mode: the page (on the watermark origin) and whether the
//                            watermark container is to be lifted out of the page
//   token, tokenOrigin       url mode, optional: the access token for the local storage of the
//                            documents of that origin only
//   html                     html mode: the document
//   localFile {url, path}    optional: the address the page reads the label from, answered here
//                            from the file
//   allowedOrigin            the watermark origin, reachable even when it is a local address
//   browserPath              the system's Chromium, the last browser tried
//   containerTimeoutMs, settleMs, timeoutMs
// Output: one JSON line, {"ok":true,"container":<bool>} or {"ok":false,"error":"..."}.
//
// The browser keeps its web security: requests to file:, localhost, loopback, link-local and
// private addresses are refused, except the watermark origin and the local file.

import { readFileSync } from 'node:fs';
import { lookup } from 'node:dns/promises';
import { isIP } from 'node:net';
import { chromium } from 'playwright-core';

const CONTAINER = '.raw-watermark-container';
const TOKEN_KEY = 'kivandor:accessToken';

let browser = null;
let answered = false;

function answer(reply) {
  if (answered) return;
  answered = true;
  process.stdout.write(JSON.stringify(reply) + '\n');
}

// The first line of a driver error: the rest is its call log.
function firstLine(error) {
  return String(error && error.message ? error.message : error).split('\n')[0];
}

function ipv4Parts(address) {
  return address.split('.').map(Number);
}

function isPrivateIPv4(address) {
  const [a, b] = ipv4Parts(address);
  return a === 0 || a === 10 || a === 127 || (a === 169 && b === 254) || (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) || (a === 100 && b >= 64 && b <= 127);
}

function isPrivateAddress(address) {
  if (isIP(address) === 4) return isPrivateIPv4(address);
  const lower = address.toLowerCase();
  const mapped = lower.match(/^::ffff:(\d+\.\d+\.\d+\.\d+)$/);
  if (mapped) return isPrivateIPv4(mapped[1]);
  if (lower.startsWith('::ffff:')) return true;
  return lower === '::1' || lower === '::' || /^f[cd]/.test(lower) || /^fe[89ab]/.test(lower);
}

const resolved = new Map();

async function resolvesPrivate(host) {
  if (!resolved.has(host)) {
    resolved.set(host, lookup(host, { all: true })
      .then((addresses) => addresses.some((entry) => isPrivateAddress(entry.address)))
      .catch(() => false));
  }
  return resolved.get(host);
}

function sameAddress(a, b) {
  try {
    return new URL(a).href === new URL(b).href;
  } catch {
    return false;
  }
}

async function refused(address, allowedOrigin) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return true;
  }
  if (url.protocol === 'data:' || url.protocol === 'blob:' || url.protocol === 'about:') return false;
  if (!['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol)) return true;
  const origin = `${url.protocol === 'wss:' ? 'https:' : url.protocol === 'ws:' ? 'http:' : url.protocol}//${url.host}`;
  if (allowedOrigin && origin === allowedOrigin) return false;
  const host = url.hostname.replace(/^\[|\]$/g, '');
  if (host === 'localhost' || host.endsWith('.localhost')) return true;
  if (isIP(host)) return isPrivateAddress(host);
  return resolvesPrivate(host);
}

function corsHeaders(request) {
  const origin = request.headers()['origin'];
  return {
    'Access-Control-Allow-Origin': origin || '*',
    'Access-Control-Allow-Methods': 'GET, HEAD, OPTIONS',
    'Access-Control-Allow-Headers': request.headers()['access-control-request-headers'] || '*',
    'Vary': 'Origin',
  };
}

async function guardRequests(context, job) {
  const allowedOrigin = job.allowedOrigin ? new URL(job.allowedOrigin).origin : '';
  const local = job.localFile && job.localFile.url ? job.localFile : null;
  await context.route('**/*', async (route) => {
    const request = route.request();
    if (local && sameAddress(request.url(), local.url)) {
      if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: corsHeaders(request) });
      return route.fulfill({ status: 200, path: local.path, contentType: 'application/pdf', headers: corsHeaders(request) });
    }
    if (await refused(request.url(), allowedOrigin)) return route.abort('blockedbyclient');
    return route.continue();
  });
  await context.routeWebSocket(/.*/, async (socket) => {
    if (await refused(socket.url(), allowedOrigin)) return socket.close();
    socket.connectToServer();
  });
}

// Lifts the watermark container out of the page so that it alone is printed,
// flowing over as many pages as it needs.
function isolateContainer(selector) {
  document.documentElement.style.background = 'transparent';
  document.body.style.background = 'transparent';
  const container = document.querySelector(selector);
  if (!container) return;
  document.body.replaceChildren(container);
  for (const element of [document.documentElement, document.body]) {
    element.style.margin = '0';
    element.style.padding = '0';
    element.style.width = '100%';
  }
  container.style.background = 'transparent';
  document.body.style.overflow = 'visible';
}

function relaxBody() {
  document.body.style.setProperty('height', 'auto', 'important');
  document.body.style.setProperty('overflow', 'visible', 'important');
  document.body.style.setProperty('position', 'static', 'important');
}

async function launch(browserPath) {
  const tries = [{ channel: 'chrome' }, { channel: 'msedge' }, {}];
  if (browserPath) tries.push({ executablePath: browserPath });
  let lastError = null;
  for (const extra of tries) {
    try {
      return await chromium.launch({ headless: true, ...extra });
    } catch (error) {
      lastError = error;
    }
  }
  throw new Error(`failed to launch any browser: ${firstLine(lastError)}`);
}

async function renderPage(page, job) {
  if (job.token) {
    await page.addInitScript(({ origin, key, token }) => {
      if (location.origin !== origin) return;
      try {
        localStorage.setItem(key, JSON.stringify(token));
      } catch {
        // A document without storage renders without the token.
      }
    }, { origin: new URL(job.tokenOrigin).origin, key: TOKEN_KEY, token: job.token });
  }
  await page.goto(job.url, { waitUntil: 'networkidle' });
  await page.emulateMedia({ media: 'screen' }).catch(() => {});
  try {
    await page.waitForSelector(CONTAINER, { state: 'visible', timeout: job.containerTimeoutMs });
  } catch (error) {
    if (error && error.name === 'TimeoutError') return false;
    throw error;
  }
  if (job.isolate) {
    await page.evaluate(isolateContainer, CONTAINER).catch(() => {});
  } else {
    await page.evaluate(relaxBody).catch(() => {});
  }
  await page.waitForTimeout(job.settleMs);
  return true;
}

async function renderHtml(page, job) {
  await page.emulateMedia({ media: 'screen' }).catch(() => {});
  await page.setContent(job.html);
  await page.evaluate(() => {
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
  });
}

async function main() {
  const job = JSON.parse(readFileSync(0, 'utf8'));
  setTimeout(() => {
    answer({ ok: false, error: `render timed out after ${job.timeoutMs} ms` });
    const closing = browser ? browser.close() : Promise.resolve();
    closing.finally(() => process.exit(1));
  }, job.timeoutMs).unref();

  browser = await launch(job.browserPath);
  const context = await browser.newContext({ serviceWorkers: 'block' });
  await guardRequests(context, job);
  const page = await context.newPage();
  let container = true;
  if (job.mode === 'url') {
    container = await renderPage(page, job);
  } else {
    await renderHtml(page, job);
  }
  const pdf = { path: job.output, printBackground: true };
  if (job.width && job.height) {
    pdf.width = job.width;
    pdf.height = job.height;
  } else {
    pdf.format = 'A4';
  }
  await page.pdf(pdf);
  answer({ ok: true, container });
}

process.on('SIGTERM', () => {
  answer({ ok: false, error: 'render stopped' });
  const closing = browser ? browser.close() : Promise.resolve();
  closing.finally(() => process.exit(1));
});

try {
  await main();
} catch (error) {
  answer({ ok: false, error: firstLine(error) });
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
}
