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
// Output: one JSON line, {"ok":true,"container":<bool>,"refused":["host:port why", ...]} or
// {"ok":false,"error":"..."}.
//
// The browser keeps its web security and reaches the network only through the network guard,
// which refuses this machine and the local network to every request of every page, at every
// hop, except the watermark origin; the local file is answered here.

import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

import { startNetworkGuard } from './network_guard.mjs';

const CONTAINER = '.raw-watermark-container';
const TOKEN_KEY = 'kivandor:accessToken';

let browser = null;
let guard = null;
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

function sameAddress(a, b) {
  try {
    return new URL(a).href === new URL(b).href;
  } catch {
    return false;
  }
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

// The label's local address is answered here from its file: the browser
// itself never reaches the printing service.
async function serveLocalFile(context, job) {
  const local = job.localFile && job.localFile.url ? job.localFile : null;
  if (!local) return;
  await context.route((url) => sameAddress(url.href, local.url), (route) => {
    const request = route.request();
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: corsHeaders(request) });
    return route.fulfill({
      status: 200, path: local.path, contentType: 'application/pdf', headers: corsHeaders(request),
    });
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

async function launch(browserPath, proxyServer) {
  const tries = [{ channel: 'chrome' }, { channel: 'msedge' }, {}];
  if (browserPath) tries.push({ executablePath: browserPath });
  const options = {
    headless: true,
    // Loopback is named so that it goes through the proxy too: browsers
    // otherwise reach it directly.
    proxy: { server: proxyServer, bypass: '<-loopback>' },
    // QUIC and WebRTC's UDP would pass the proxy by.
    args: ['--disable-quic', '--webrtc-ip-handling-policy=disable_non_proxied_udp'],
  };
  let lastError = null;
  for (const extra of tries) {
    try {
      return await chromium.launch({ ...options, ...extra });
    } catch (error) {
      lastError = error;
    }
  }
  throw new Error(`failed to launch any browser: ${firstLine(lastError)}`);
}

// Stores the token in the local storage of the watermark origin's
// documents. The values go into the script's text as JSON string literals,
// so that the storage holds the token itself; a document without storage
// renders without it.
function tokenScript(origin, token) {
  return `if (location.origin === ${JSON.stringify(origin)}) {
  try {
    localStorage.setItem(${JSON.stringify(TOKEN_KEY)}, ${JSON.stringify(token)});
  } catch {}
}`;
}

async function renderPage(page, job) {
  if (job.token) await page.addInitScript({ content: tokenScript(new URL(job.tokenOrigin).origin, job.token) });
  try {
    await page.goto(job.url, { waitUntil: 'networkidle' });
  } catch (error) {
    // The page itself, or a redirect on its way, led to a refused address.
    if (guard.refusals.length > 0 && /ERR_(SOCKS|PROXY)_/.test(String(error && error.message))) {
      throw new Error(`watermark page refused: ${guard.refusals.at(-1)}`);
    }
    throw error;
  }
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

  guard = await startNetworkGuard(job.allowedOrigin);
  browser = await launch(job.browserPath, guard.server);
  const context = await browser.newContext({ serviceWorkers: 'block' });
  await serveLocalFile(context, job);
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
  answer({ ok: true, container, refused: guard.refusals });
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
  if (guard) guard.close();
}
