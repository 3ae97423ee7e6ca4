// The two dialogs that can cover the page: the tools check (until the tools
// are ready) and the sign-in request (while signed out).

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { useStore } from '../core/store';
import { failureWords } from '../i18n/failure-kinds';
import { languageStore, useT } from '../i18n/language';
import { LanguagePicker, ThemePicker } from '../ui/Preferences';
import { logIn } from '../state/session';
import { toolsCheckStore } from './tools-check';

function EntryFrame(props: { label: string; children: ComponentChildren }) {
  const [logoShown, setLogoShown] = useState(true);
  return (
    <div class="entry-backdrop">
      <div class="entry" role="dialog" aria-modal="true" aria-label={props.label}>
        <div class="entry-head">
          {logoShown && <img class="entry-logo" src="/assets/logo.png" alt="" data-testid="logo" onError={() => setLogoShown(false)} />}
          <span class="entry-product">Kivandor</span>
          <span class="entry-prefs">
            <ThemePicker />
            <LanguagePicker />
          </span>
        </div>
        {props.children}
      </div>
    </div>
  );
}

function ProgressRing(props: { percent: number }) {
  const radius = 34;
  const length = 2 * Math.PI * radius;
  return (
    <svg class="progress-ring" viewBox="0 0 80 80" width="80" height="80" aria-hidden="true">
      <circle cx="40" cy="40" r={radius} class="ring-back" />
      <circle
        cx="40"
        cy="40"
        r={radius}
        class="ring-front"
        stroke-dasharray={String(length)}
        stroke-dashoffset={String(length * (1 - props.percent / 100))}
      />
      <text x="40" y="45" text-anchor="middle" class="ring-text">{`${props.percent}%`}</text>
    </svg>
  );
}

// A failure of a known kind reads in the page's language, the program's own
// text beneath it.
function ToolsFailure(props: { error: string | null }) {
  const t = useT();
  const language = useStore(languageStore);
  const words = failureWords(language, props.error ?? '', '', t('libraryCheckUnknownError'));
  if (words.detail === '') {
    return (
      <p class="entry-error" data-testid="tools-detail">
        {words.text}
      </p>
    );
  }
  return (
    <>
      <p class="entry-error" data-testid="tools-kind">
        {words.text}
      </p>
      <p class="entry-detail small" data-testid="tools-detail">
        {words.detail}
      </p>
    </>
  );
}

export function ToolsDialog() {
  const state = useStore(toolsCheckStore);
  const t = useT();
  const failed = state.phase === 'failed';
  const progress = state.task ? t('libraryCheckProcessing', { current: state.task.current, total: state.task.total }) : t('libraryCheckChecking');
  return (
    <EntryFrame label={t('libraryCheckTitle')}>
      <div class="entry-body" data-testid="tools-dialog">
        <ProgressRing percent={state.percent} />
        <h2>{failed ? t('libraryCheckFailed') : t('libraryCheckTitle')}</h2>
        {failed ? (
          <ToolsFailure error={state.error} />
        ) : (
          <p class="entry-detail" data-testid="tools-detail">
            {progress}
          </p>
        )}
      </div>
    </EntryFrame>
  );
}

export function SignInDialog() {
  const t = useT();
  return (
    <EntryFrame label={t('loginRequiredTitle')}>
      <div class="entry-body" data-testid="sign-in-dialog">
        <h2>{t('loginRequiredTitle')}</h2>
        <p class="entry-detail">{t('loginRequiredDescription')}</p>
        <button type="button" class="button primary wide" data-testid="login" onClick={() => void logIn()}>
          {t('login')}
        </button>
        <p class="entry-hint">{t('loginGoogleHint')}</p>
      </div>
    </EntryFrame>
  );
}
