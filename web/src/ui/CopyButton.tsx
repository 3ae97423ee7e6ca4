// A small button that puts a text on the clipboard.

import { notify } from '../core/notices';
import { t, useT } from '../i18n/language';
import { Icon } from './Icon';

export function copyText(text: string): void {
  void navigator.clipboard
    ?.writeText(text)
    .then(() => notify.success(t('copied')))
    .catch(() => undefined);
}

export function CopyButton(props: { text: string; testId?: string }) {
  const t = useT();
  return (
    <button type="button" class="icon-button small" title={t('copy')} aria-label={t('copy')} data-testid={props.testId} onClick={() => copyText(props.text)}>
      <Icon name="copy" />
    </button>
  );
}
