// Sign-in state. Signed out, the page asks /api/auth/status at once and every
// 2 s; "authenticated" means a session exists, which is then read again.

import { api } from '../core/api';
import { Store } from '../core/store';
import { config } from '../core/config';
import { translate, type Language } from '../i18n/catalogue';
import { t } from '../i18n/language';
import { notify } from '../core/notices';

export interface SessionState {
  status: 'unknown' | 'signedIn' | 'signedOut';
  label: string;
}

export const sessionStore = new Store<SessionState>({ status: 'unknown', label: '' });

export const statusPollMs = 2000;
export const connectWindowName = 'kivandor-recorder-connect';

let pollTimer: number | null = null;

export function accountLabel(data: unknown): string {
  const account = (data ?? {}) as Record<string, unknown>;
  for (const key of ['displayName', 'name', 'email']) {
    const value = account[key];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return '';
}

// The account as the page names it. A session restored by a refresh can
// come without an account: the device is signed in all the same, so it is
// named as such rather than left blank ("Log out - "). Signed out, no one is.
export function shownAccount(session: SessionState, language: Language): string {
  if (session.status !== 'signedIn') return '';
  return session.label.trim() !== '' ? session.label : translate(language, 'connectedDevice');
}

function stopPolling(): void {
  if (pollTimer !== null) window.clearTimeout(pollTimer);
  pollTimer = null;
}

function signedOut(): void {
  sessionStore.set({ status: 'signedOut', label: '' });
  if (pollTimer === null) void pollStatus();
}

async function pollStatus(): Promise<void> {
  pollTimer = -1;
  const result = await api.get<{ status?: unknown }>('/api/auth/status');
  if (sessionStore.get().status !== 'signedOut') return;
  if (result.ok && result.data?.status === 'authenticated') {
    stopPolling();
    const session = await api.get<unknown>('/api/auth/session');
    sessionStore.set({ status: 'signedIn', label: session.ok ? accountLabel(session.data) : '' });
    return;
  }
  pollTimer = window.setTimeout(() => void pollStatus(), statusPollMs);
}

export async function readSession(): Promise<void> {
  const result = await api.get<unknown>('/api/auth/session');
  if (result.ok) {
    stopPolling();
    sessionStore.set({ status: 'signedIn', label: accountLabel(result.data) });
  } else {
    signedOut();
  }
}

// The connect page must be the cloud's own HTTPS page; plain http only on
// this computer (the test stand-in).
export function isAllowedConnectUrl(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
}

export function isFramed(): boolean {
  try {
    return window.top !== window.self;
  } catch {
    return true;
  }
}

export async function logIn(): Promise<void> {
  // Opened before the request, while the click still allows a new window;
  // the connect page gets no handle back to this page.
  const popup = window.open('', connectWindowName);
  if (popup) popup.opener = null;
  const result = await api.post<{ authorizationUrl?: unknown }>('/api/auth/pairing/start');
  const address = result.ok && typeof result.data?.authorizationUrl === 'string' ? result.data.authorizationUrl : '';
  if (!result.ok || !isAllowedConnectUrl(address)) {
    popup?.close();
    notify.error(t('loginFailed'));
    return;
  }
  if (popup) popup.location.href = address;
  else window.open(address, '_blank', 'noopener,noreferrer');
}

export async function logOut(): Promise<void> {
  const result = await api.post('/api/auth/logout');
  if (!result.ok) {
    notify.error(t('logoutFailed'));
    return;
  }
  signedOut();
  if (isFramed()) window.top?.postMessage({ type: 'KIVANDOR_RECORDER_LOGOUT' }, config.dashboardOrigin);
}
