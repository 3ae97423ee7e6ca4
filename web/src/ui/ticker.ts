// One clock for every time on the page that counts up each second: a single
// timer runs while anything shows such a time, so the times change together
// in one render.

import { useEffect, useState } from 'preact/hooks';

const watchers = new Set<(now: number) => void>();
let timer: ReturnType<typeof setInterval> | null = null;

// Calls the watcher every second until the returned function is called.
export function onSecondTick(watcher: (now: number) => void): () => void {
  watchers.add(watcher);
  if (timer === null) timer = setInterval(() => watchers.forEach((w) => w(Date.now())), 1000);
  return () => {
    watchers.delete(watcher);
    if (watchers.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

// The current time, renewed every second.
export function useSecondTick(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => onSecondTick(setNow), []);
  return now;
}
