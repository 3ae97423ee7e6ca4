// Language and theme pickers, shown in the entry dialogs and the toolbar.

import { api } from '../core/api';
import { useStore } from '../core/store';
import { languageChoices } from '../i18n/catalogue';
import { languageStore, setLanguage, useT } from '../i18n/language';
import { setTheme, themeStore, type ThemeChoice } from './theme';

// The program keeps the language too, and the page takes the program's at
// its next start: a choice is saved there, quietly unless the picker's owner
// saves it itself (the settings dialog, with its notices).
function saveLanguage(language: 'vi' | 'en'): void {
  void api.post('/api/config/settings', { language });
}

export function LanguagePicker(props: { onPicked?: (language: 'vi' | 'en') => void }) {
  const language = useStore(languageStore);
  const t = useT();
  return (
    <select
      class="select"
      aria-label={t('chooseLanguage')}
      data-testid="language-picker"
      value={language}
      onChange={(event) => {
        const language = (event.currentTarget as HTMLSelectElement).value as 'vi' | 'en';
        setLanguage(language);
        (props.onPicked ?? saveLanguage)(language);
      }}
    >
      {languageChoices.map((choice) => (
        <option key={choice.code} value={choice.code}>
          {`${choice.flag} ${choice.name}`}
        </option>
      ))}
    </select>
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
