// Short notices in a corner of the page. A notice with a key replaces the
// one shown under the same key.

import type { ApiFailure } from './api';
import { Store } from './store';
import { failureWords } from '../i18n/failure-kinds';
import { languageStore } from '../i18n/language';

export type NoticeKind = 'info' | 'success' | 'error';

export interface Notice {
  id: number;
  key: string;
  kind: NoticeKind;
  text: string;
  // Shown smaller under the text: the program's own words for a failure.
  detail: string;
}

export const noticesStore = new Store<Notice[]>([]);

const defaultDuration = 4000;
// Even a burst of failures shows a handful at most.
const maxShown = 5;
let nextId = 1;
const timers = new Map<string, number>();

export function dismissNotice(key: string): void {
  window.clearTimeout(timers.get(key));
  timers.delete(key);
  noticesStore.update((shown) => shown.filter((notice) => notice.key !== key));
}

export function showNotice(text: string, options: { kind?: NoticeKind; key?: string; durationMs?: number; detail?: string } = {}): void {
  const id = nextId++;
  const key = options.key ?? `notice-${id}`;
  const notice: Notice = { id, key, kind: options.kind ?? 'info', text, detail: options.detail ?? '' };
  window.clearTimeout(timers.get(key));
  noticesStore.update((shown) => [...shown.filter((other) => other.key !== key), notice].slice(-maxShown));
  timers.set(key, window.setTimeout(() => dismissNotice(key), options.durationMs ?? defaultDuration));
}

export const notify = {
  success: (text: string) => showNotice(text, { kind: 'success' }),
  error: (text: string) => showNotice(text, { kind: 'error' }),
  info: (text: string) => showNotice(text),
  // A failed request in the page's language where the page knows the kind of
  // failure, with the program's text under it; else as the program wrote it,
  // or the screen's own text when the reply had none.
  failure: (result: ApiFailure, screenText: string) => {
    const words = failureWords(languageStore.get(), result.message, result.code, screenText);
    showNotice(words.text, { kind: 'error', detail: words.detail });
  },
};
