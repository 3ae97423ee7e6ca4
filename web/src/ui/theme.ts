// Colour theme: "light", "dark" or "system" (the operating system's
// preference, followed as it changes). Stored with a cookie like the language.

import { readStored, storageKeys, storeWithCookie } from '../core/storage';
import { Store } from '../core/store';

export type ThemeChoice = 'light' | 'dark' | 'system';

export const themeStore = new Store<ThemeChoice>('dark');

function isThemeChoice(value: unknown): value is ThemeChoice {
  return value === 'light' || value === 'dark' || value === 'system';
}

function systemPrefersDark(): boolean {
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

export function resolveTheme(choice: ThemeChoice, prefersDark: boolean): 'light' | 'dark' {
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

function applyTheme(): void {
  const resolved = resolveTheme(themeStore.get(), systemPrefersDark());
  const root = document.documentElement;
  root.classList.remove('light', 'dark');
  root.classList.add(resolved);
  root.dataset.theme = resolved;
  root.style.colorScheme = resolved;
}

export function setTheme(choice: ThemeChoice): void {
  storeWithCookie(storageKeys.theme, choice);
  themeStore.set(choice);
  applyTheme();
}

export function initTheme(): void {
  const stored = readStored(storageKeys.theme);
  themeStore.set(isThemeChoice(stored) ? stored : 'dark');
  applyTheme();
  window.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', applyTheme);
  // A change made in another tab.
  window.addEventListener('storage', (event) => {
    if (event.key !== storageKeys.theme || !isThemeChoice(event.newValue)) return;
    themeStore.set(event.newValue);
    applyTheme();
  });
}
