// Debian's Chromium, headless, with a fresh profile and none of its own
// network traffic; shared by the screen tests, the tests against the real
// program and the benchmark.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Live views and the sound recorder may ask for media without a person to allow it.
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  // Live video between pages of this machine: loopback candidates, real addresses.
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// A browser context of its own profile; close() ends it and removes the profile.
export async function openBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kivandor-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KIVANDOR_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1400, height: 900 },
    ...options,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
