// The tools check that opens the page: a progress stream from
// /api/config/lib-check that must end with "ok" or "success" before anything
// else starts. A failure stays on screen; the page does not retry.

import { readProgressStream, type ProgressLine } from '../core/ndjson';
import { Store } from '../core/store';

export interface ToolsCheckState {
  phase: 'checking' | 'ok' | 'failed';
  percent: number;
  task: { current: number; total: number } | null;
  // The program's text, or null when the failure has none of its own.
  error: string | null;
}

export const initialToolsCheck: ToolsCheckState = { phase: 'checking', percent: 0, task: null, error: null };

export function applyToolsLine(state: ToolsCheckState, line: ProgressLine): ToolsCheckState {
  if (state.phase !== 'checking') return state;
  let next = state;
  if (typeof line.progress === 'number' && Number.isFinite(line.progress)) {
    next = { ...next, percent: Math.min(100, Math.max(0, Math.round(line.progress))) };
  }
  if (typeof line.taskIndex === 'number' && typeof line.taskTotal === 'number' && line.taskTotal > 0) {
    next = { ...next, task: { current: line.taskIndex, total: line.taskTotal } };
  }
  const message = typeof line.message === 'string' && line.message !== '' ? line.message : null;
  if (line.status === 'error' || line.status === false) return { ...next, phase: 'failed', error: message };
  if (line.status === 'ok' || line.status === 'success') return { ...next, phase: 'ok', percent: 100 };
  return next;
}

export function endToolsStream(state: ToolsCheckState): ToolsCheckState {
  return state.phase === 'checking' ? { ...state, phase: 'failed' } : state;
}

export const toolsCheckStore = new Store<ToolsCheckState>(initialToolsCheck);

function envelopeMessage(text: string): string | null {
  try {
    const body = JSON.parse(text);
    return typeof body?.message === 'string' && body.message !== '' ? body.message : null;
  } catch {
    return null;
  }
}

// Runs the check once; resolves with its final state.
export async function runToolsCheck(): Promise<ToolsCheckState> {
  const fail = (error: string | null) => {
    toolsCheckStore.set({ ...toolsCheckStore.get(), phase: 'failed', error });
    return toolsCheckStore.get();
  };
  let response: Response;
  try {
    // Downloads and replaces programs, so the service takes it only as POST.
    response = await fetch('/api/config/lib-check', {
      method: 'POST',
      headers: { 'Accept-Language': navigator.language || 'vi' },
    });
  } catch {
    return fail(null);
  }
  if (!response.ok || !response.body) return fail(envelopeMessage(await response.text().catch(() => '')));
  try {
    await readProgressStream(response.body, (line) => toolsCheckStore.update((state) => applyToolsLine(state, line)));
  } catch {
    return fail(null);
  }
  toolsCheckStore.update(endToolsStream);
  return toolsCheckStore.get();
}
