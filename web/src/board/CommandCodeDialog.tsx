// The video type codes, each on a card that can be printed, played on the
// program's speaker, or given a sound of the operator's own.

import { useState } from 'preact/hooks';
import type { CodeCardProps } from '../core/extension-points';
import { notify } from '../core/notices';
import { api, withQuery } from '../core/api';
import { useT } from '../i18n/language';
import { Modal } from '../ui/Modal';
import { QrCode } from '../ui/QrCode';
import { videoTypeCodes } from '../state/command-codes';
import { SoundRecorder } from './SoundRecorder';

export function CodeCard(props: CodeCardProps) {
  const t = useT();
  const [recording, setRecording] = useState(false);
  const play = async () => {
    if (!props.sound) return;
    const result = await api.get(withQuery('/api/audio/play', { id: props.sound }));
    if (!result.ok) notify.failure(result, t('audioPlayFailed'));
  };
  return (
    <div class="code-card" data-testid="code-card">
      <QrCode text={props.code} />
      <strong>{props.title}</strong>
      <p class="small">{props.description}</p>
      <code data-testid="code-text">{props.code}</code>
      <div class="row gap">
        <button type="button" class="button small" onClick={() => window.print()}>
          {t('printQrCode')}
        </button>
        {props.sound && (
          <>
            <button type="button" class="button small" onClick={() => void play()}>
              {t('playAudio')}
            </button>
            <button type="button" class="button small" onClick={() => setRecording(true)}>
              {t('recordCustomAudio')}
            </button>
          </>
        )}
      </div>
      {recording && props.sound && <SoundRecorder soundId={props.sound} onClose={() => setRecording(false)} onSaved={() => setRecording(false)} />}
    </div>
  );
}

export function CommandCodeDialog(props: { onClose: () => void }) {
  const t = useT();
  const [tab, setTab] = useState(0);
  const current = videoTypeCodes[tab];
  return (
    <Modal title={t('printQrTitle')} onClose={props.onClose} label={t('printQrTitle')}>
      <p class="modal-text">{t('videoTypeQrDialogDescription')}</p>
      <div class="tabs" role="tablist">
        {videoTypeCodes.map((code, index) => (
          <button key={code.code} type="button" role="tab" class={index === tab ? 'tab selected' : 'tab'} onClick={() => setTab(index)}>
            {t(code.tab)}
          </button>
        ))}
      </div>
      <CodeCard code={current.code} title={t('videoTypeQrTitle')} description={t(current.description)} sound={current.sound} />
      <div class="modal-actions">
        <button type="button" class="button" onClick={props.onClose}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}
