// The interface's texts in both languages, looked up by key with {name}
// placeholders. A key missing in a language falls back to Vietnamese.

import { en } from './en';
import { vi } from './vi';

export type Language = 'vi' | 'en';
export type TextKey = keyof typeof vi;
export type TextValues = Record<string, string | number>;

export const catalogues: Record<Language, Partial<Record<TextKey, string>>> = { vi, en };

// Each language in its own name; menus show it beside its flag (ui/Flag).
export const languageChoices: { code: Language; name: string }[] = [
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'en', name: 'English' },
];

export function isLanguage(value: unknown): value is Language {
  return value === 'vi' || value === 'en';
}

export function fillPlaceholders(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

export function translate(language: Language, key: TextKey, values?: TextValues): string {
  const text = catalogues[language]?.[key] ?? vi[key] ?? key;
  return fillPlaceholders(text, values);
}
