// The update banner's state and the hand-over: the update's progress stream,
// then polling /api/version until the restarted program answers.

import { api } from '../core/api';
import { readProgressStream, type ProgressLine } from '../core/ndjson';
import { Store } from '../core/store';

export type UpdatePhase = 'hidden' | 'available' | 'updating' | 'success' | 'error' | 'reload';

export interface UpdateState {
  phase: UpdatePhase;
  version: string;
  // The program's text for the current step; "" when it sent none.
  message: string;
  // What kind of step runs: the banner's own text when the program sent none.
  step: 'checking' | 'downloading' | 'restarting' | 'failed' | 'timeout' | '';
  percent: number | null;
}

export const updateStore = new Store<UpdateState>({ phase: 'hidden', version: '', message: '', step: '', percent: null });

export const restartPollDelayMs = 1500;
export const restartPollAttempts = 40;

export async function checkForUpdate(): Promise<void> {
  const result = await api.get<{ update?: unknown; remote?: unknown }>('/api/version');
  if (!result.ok || result.data?.update !== true) return;
  const version = typeof result.data.remote === 'string' ? result.data.remote : '';
  updateStore.set({ phase: 'available', version, message: '', step: '', percent: null });
}

export function applyUpdateLine(state: UpdateState, line: ProgressLine): UpdateState {
  const message = typeof line.message === 'string' ? line.message : '';
  switch (line.status) {
    case 'error':
      return { ...state, phase: 'error', message, step: 'failed', percent: null };
    case 'up-to-date':
      return { ...state, phase: 'hidden' };
    case 'success':
      return { ...state, phase: 'success', message, step: 'restarting', percent: null };
    default: {
      const percent = typeof line.progress === 'number' && Number.isFinite(line.progress) ? Math.round(line.progress) : null;
      return { ...state, phase: 'updating', message, step: line.status === 'downloading' ? 'downloading' : 'checking', percent };
    }
  }
}

// Decides, after each answer of the restart polling, whether the page reloads.
export class RestartWatch {
  private failedBefore = false;
  attempts = 0;

  constructor(private readonly offeredVersion: string) {}

  // local: the version answered, or null when the request failed.
  answer(local: string | null): 'reload' | 'wait' | 'give-up' {
    this.attempts++;
    if (local === null) {
      this.failedBefore = true;
    } else if (local === this.offeredVersion || (this.failedBefore && local !== 'unknown')) {
      return 'reload';
    }
    return this.attempts >= restartPollAttempts ? 'give-up' : 'wait';
  }
}

function pollRestart(watch: RestartWatch): void {
  window.setTimeout(async () => {
    const result = await api.get<{ local?: unknown }>(`/api/version?local=true&restart=${Date.now()}`, { noCache: true });
    const local = result.ok && typeof result.data?.local === 'string' ? result.data.local : null;
    const next = watch.answer(local);
    if (next === 'reload') window.location.reload();
    else if (next === 'give-up') updateStore.update((state) => ({ ...state, phase: 'reload', step: 'timeout', message: '' }));
    else pollRestart(watch);
  }, restartPollDelayMs);
}

export async function runUpdate(): Promise<void> {
  const state = updateStore.get();
  if (state.phase === 'updating' || state.phase === 'success') return;
  updateStore.set({ ...state, phase: 'updating', message: '', step: 'checking', percent: null });
  try {
    const response = await fetch('/api/app/update', { method: 'POST' });
    if (!response.body) throw new Error('no body');
    await readProgressStream(response.body, (line) => updateStore.update((current) => applyUpdateLine(current, line)));
  } catch {
    updateStore.update((current) => ({ ...current, phase: 'error', message: '', step: 'failed', percent: null }));
    return;
  }
  const after = updateStore.get();
  if (after.phase === 'success') pollRestart(new RestartWatch(after.version));
  else if (after.phase === 'updating') updateStore.set({ ...after, phase: 'error', step: 'failed', message: '' });
}
