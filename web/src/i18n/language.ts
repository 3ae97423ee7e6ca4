// The interface language: stored under the locale key (and its cookie),
// Vietnamese unless a known language is stored.

import { storageKeys, readStored, storeWithCookie } from '../core/storage';
import { Store, useStore } from '../core/store';
import { isLanguage, translate, type Language, type TextKey, type TextValues } from './catalogue';

export function storedLanguage(): Language {
  const stored = readStored(storageKeys.locale);
  return isLanguage(stored) ? stored : 'vi';
}

export const languageStore = new Store<Language>('vi');

// Reads the stored language and writes it back at once, so that an unknown
// value is replaced by the default in storage and cookie alike.
export function initLanguage(): void {
  setLanguage(storedLanguage(), true);
}

export function setLanguage(language: Language, force = false): void {
  if (!force && language === languageStore.get()) return;
  storeWithCookie(storageKeys.locale, language);
  languageStore.set(language);
  document.documentElement.lang = language;
}

export function t(key: TextKey, values?: TextValues): string {
  return translate(languageStore.get(), key, values);
}

// Screens call this so that they render again when the language changes.
export function useT(): (key: TextKey, values?: TextValues) => string {
  const language = useStore(languageStore);
  return (key, values) => translate(language, key, values);
}
