// Language and theme pickers, shown in the entry dialogs and the toolbar.

import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../core/api';
import { useStore } from '../core/store';
import { languageChoices, type Language } from '../i18n/catalogue';
import { languageStore, setLanguage, useT } from '../i18n/language';
import { Flag } from './Flag';
import { Icon } from './Icon';
import { setTheme, themeStore, type ThemeChoice } from './theme';

// The program keeps the language too, and the page takes the program's at
// its next start: a choice is saved there, quietly unless the picker's owner
// saves it itself (the settings dialog, with its notices).
function saveLanguage(language: Language): void {
  void api.post('/api/config/settings', { language });
}

// A button with the current language that opens a list of the languages,
// each with its flag: a <select> cannot show pictures in its options. The
// list works like one: arrows, Home and End move, Enter or Space picks,
// Escape or a click elsewhere closes it.
export function LanguagePicker(props: { onPicked?: (language: Language) => void }) {
  const language = useStore(languageStore);
  const t = useT();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const currentIndex = Math.max(0, languageChoices.findIndex((choice) => choice.code === language));
  const current = languageChoices[currentIndex];

  // Focus moves as the list is drawn, not a frame later: keys typed right
  // after the one that opened it belong to the list.
  useLayoutEffect(() => {
    if (!open) return;
    list.current?.focus();
    const closeOutside = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', closeOutside, true);
    return () => document.removeEventListener('pointerdown', closeOutside, true);
  }, [open]);

  const openList = () => {
    setActive(currentIndex);
    setOpen(true);
  };
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const pick = (picked: Language) => {
    close();
    if (picked === language) return;
    setLanguage(picked);
    (props.onPicked ?? saveLanguage)(picked);
  };
  const onListKey = (event: KeyboardEvent) => {
    const moveTo = (index: number) => setActive(Math.min(languageChoices.length - 1, Math.max(0, index)));
    switch (event.key) {
      case 'ArrowDown':
        moveTo(active + 1);
        break;
      case 'ArrowUp':
        moveTo(active - 1);
        break;
      case 'Home':
        moveTo(0);
        break;
      case 'End':
        moveTo(languageChoices.length - 1);
        break;
      case 'Enter':
      case ' ':
        pick(languageChoices[active].code);
        break;
      case 'Escape':
        close();
        break;
      case 'Tab':
        setOpen(false);
        return;
      default:
        return;
    }
    // The list takes these keys: an Escape must not close the dialog around it too.
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <span class="language-picker" ref={root} data-testid="language-picker">
      <button
        ref={button}
        type="button"
        class="select language-button"
        aria-label={`${t('chooseLanguage')}: ${current.name}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={(event) => {
          if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
          event.preventDefault();
          openList();
        }}
      >
        <Flag language={current.code} />
        <span>{current.name}</span>
        <Icon name="chevron-down" />
      </button>
      {open && (
        <ul
          ref={list}
          id={listId}
          class="language-list"
          role="listbox"
          tabIndex={-1}
          aria-label={t('chooseLanguage')}
          aria-activedescendant={`${listId}-${languageChoices[active].code}`}
          onKeyDown={onListKey}
        >
          {languageChoices.map((choice, index) => (
            <li
              key={choice.code}
              id={`${listId}-${choice.code}`}
              role="option"
              aria-selected={choice.code === language}
              class={index === active ? 'language-option active' : 'language-option'}
              onPointerMove={() => setActive(index)}
              onClick={() => pick(choice.code)}
            >
              <Flag language={choice.code} />
              <span>{choice.name}</span>
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}

export function ThemePicker() {
  const theme = useStore(themeStore);
  const t = useT();
  const choices: { value: ThemeChoice; label: string }[] = [
    { value: 'system', label: t('themeSystem') },
    { value: 'light', label: t('themeLight') },
    { value: 'dark', label: t('themeDark') },
  ];
  return (
    <select
      class="select"
      aria-label={t('chooseTheme')}
      value={theme}
      onChange={(event) => setTheme((event.currentTarget as HTMLSelectElement).value as ThemeChoice)}
    >
      {choices.map((choice) => (
        <option key={choice.value} value={choice.value}>
          {choice.label}
        </option>
      ))}
    </select>
  );
}
