// One clock for every time on the page that counts up each second: a single
// timer runs while anything shows such a time, so the times change together
// in one render.

import { useEffect, useState } from 'preact/hooks';

const watchers = new Set<(now: number) => void>();
let timer: ReturnType<typeof setInterval> | null = null;
let held = false;

const tick = () => {
  if (!held) watchers.forEach((w) => w(Date.now()));
};

// Calls the watcher every second until the returned function is called.
export function onSecondTick(watcher: (now: number) => void): () => void {
  watchers.add(watcher);
  if (timer === null) timer = setInterval(tick, 1000);
  return () => {
    watchers.delete(watcher);
    if (watchers.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

// Held, the times stand where they are (a recording whose program does not
// answer is not known to go on); released, they catch up at once.
export function holdSecondTicks(hold: boolean): void {
  if (held === hold) return;
  held = hold;
  tick();
}

// The current time, renewed every second.
export function useSecondTick(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => onSecondTick(setNow), []);
  return now;
}
