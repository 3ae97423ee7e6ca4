// An RTSP camera typed by hand, or an existing one re-addressed. The main
// address is checked by the program before it is saved ("Check camera",
// then "Agree"). An existing camera's address can be edited whole, or by its
// user, password and IP (the quick mode, remembered).

import { useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { maskPassword } from '../state/camera-label';
import { config } from '../core/config';
import { failureText } from '../core/api';
import { readStored, storageKeys, writeStored } from '../core/storage';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { safeUrl } from '../ui/safe-url';
import { checkRtsp, saveRtspCamera, usableSubstream } from './camera-actions';
import type { Camera } from '../state/camera-list';
import { asEditMode, lastNumberRange, maskAddresses, rtspFromParts, rtspParts, rtspProblem, type EditMode, type RtspParts } from './camera-rules';

type Check =
  | { phase: 'idle' }
  | { phase: 'checking' }
  | { phase: 'failed'; message: string }
  | { phase: 'ok'; message: string; preview: string | undefined; main: string; sub: string };

function QuickAddress(props: { parts: RtspParts; onChange: (parts: RtspParts) => void }) {
  const t = useT();
  const [showPassword, setShowPassword] = useState(false);
  const set = (patch: Partial<RtspParts>) => props.onChange({ ...props.parts, ...patch });
  return (
    <div class="quick-address">
      <label class="field">
        <span>{t('username')}</span>
        <input class="input" autocomplete="off" value={props.parts.user} data-testid="quick-user" onInput={(e) => set({ user: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{t('password')}</span>
        <span class="row gap">
          <input
            class="input"
            type={showPassword ? 'text' : 'password'}
            autocomplete="off"
            value={props.parts.password}
            data-testid="quick-password"
            onInput={(e) => set({ password: (e.currentTarget as HTMLInputElement).value })}
          />
          <button type="button" class="icon-button" aria-pressed={showPassword} aria-label={t('password')} onClick={() => setShowPassword(!showPassword)}>
            <Icon name={showPassword ? 'eye-off' : 'eye'} />
          </button>
        </span>
      </label>
      <label class="field">
        <span>{t('cameraIp')}</span>
        <input
          class="input"
          value={props.parts.host}
          data-testid="quick-ip"
          onInput={(e) => set({ host: (e.currentTarget as HTMLInputElement).value })}
          onFocus={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const range = lastNumberRange(input.value);
            // After the browser has placed the cursor from the click.
            if (range) setTimeout(() => input.setSelectionRange(range[0], range[1]), 0);
          }}
        />
      </label>
    </div>
  );
}

function AddressInput(props: { label: string; value: string; invalid: boolean; testId: string; onInput: (value: string) => void }) {
  const t = useT();
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        class={props.invalid ? 'input invalid' : 'input'}
        autocomplete="off"
        spellcheck={false}
        placeholder={t('cameraRtspPlaceholder')}
        value={props.value}
        data-testid={props.testId}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export function RtspCameraForm(props: { camera?: Camera; onSaved: () => void; onCancel: () => void }) {
  const t = useT();
  const editing = props.camera;
  const [main, setMain] = useState(editing?.mainstream ?? '');
  const [sub, setSub] = useState(editing?.substream ?? '');
  const [problem, setProblem] = useState('');
  const [check, setCheck] = useState<Check>({ phase: 'idle' });
  const [saving, setSaving] = useState(false);
  const [mode, setModeState] = useState<EditMode>(() => asEditMode(readStored(storageKeys.cameraEditMode)));
  const setMode = (next: EditMode) => {
    writeStored(storageKeys.cameraEditMode, next);
    setModeState(next);
  };
  const parts = rtspParts(main);
  const quick = editing !== undefined && mode === 'quick' && parts !== null;
  const changed = editing === undefined || main.trim() !== editing.mainstream;

  const typeMain = (value: string) => {
    setMain(value);
    setProblem('');
    setCheck({ phase: 'idle' });
  };

  const runCheck = async () => {
    const address = main.trim();
    const bad = rtspProblem(address) ?? (sub.trim() !== '' ? rtspProblem(sub) : null);
    if (bad) return setProblem(bad === 'required' ? t('cameraRtspRequired') : t('cameraRtspInvalid'));
    setCheck({ phase: 'checking' });
    const result = await checkRtsp(address);
    if (!result.ok) return setCheck({ phase: 'failed', message: result.message !== '' ? maskAddresses(result.message) : t('cameraHealthFailed') });
    if (!result.compatible) return setCheck({ phase: 'failed', message: result.message !== '' ? maskAddresses(result.message) : t('cameraHealthFailed') });
    const checkedSub = usableSubstream(result);
    if (sub.trim() === '' && checkedSub !== '') setSub(checkedSub);
    setCheck({
      phase: 'ok',
      message: result.message !== '' ? maskAddresses(result.message) : t('cameraHealthOk'),
      preview: safeUrl(result.main.thumbnailUrl) ?? (checkedSub !== '' ? safeUrl(result.sub.thumbnailUrl) : undefined),
      main: result.main.rtsp,
      sub: checkedSub,
    });
  };

  const save = async () => {
    const checked = check.phase === 'ok' ? check : null;
    setSaving(true);
    const result = await saveRtspCamera({
      id: editing?.id,
      mainstream: checked?.main || main.trim(),
      substream: sub.trim() || checked?.sub || '',
    });
    setSaving(false);
    if (!result.ok) return notify.error(maskAddresses(failureText(result, t('cameraSaveFailed'))));
    notify.success(t('cameraSaved'));
    props.onSaved();
  };

  const subChanged = editing !== undefined && sub.trim() !== editing.substream;
  return (
    <div class="rtsp-form" data-testid="rtsp-form">
      {editing && (
        <div class="segmented" role="tablist">
          {(['quick', 'full'] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={name === mode} class={name === mode ? 'tab selected' : 'tab'} data-testid={`edit-mode-${name}`} onClick={() => setMode(name)}>
              {name === 'quick' ? t('cameraQuickEdit') : t('cameraFullEdit')}
            </button>
          ))}
        </div>
      )}
      {quick && parts ? (
        <>
          <QuickAddress parts={parts} onChange={(next) => typeMain(rtspFromParts(next))} />
          <div class="field">
            <span class="muted small">{t('cameraRtspPreview')}</span>
            <code class="address" data-testid="rtsp-preview">
              {maskPassword(main)}
            </code>
          </div>
        </>
      ) : (
        <AddressInput label={t('cameraMainstream')} value={main} invalid={problem !== ''} testId="rtsp-main" onInput={typeMain} />
      )}
      <AddressInput label={`${t('cameraSubstream')} (${t('optional')})`} value={sub} invalid={false} testId="rtsp-sub" onInput={setSub} />
      {problem && (
        <p class="field-error" data-testid="rtsp-problem">
          {problem}
        </p>
      )}
      <p class="muted small">
        {`${t('cameraSupportHint')} `}
        <a href={config.pages.rtspGuide} target="_blank" rel="noopener noreferrer">
          {t('cameraRtspGuide')}
        </a>
      </p>
      {check.phase === 'failed' && (
        <p class="error-text" data-testid="rtsp-check">
          {check.message}
        </p>
      )}
      {check.phase === 'ok' && (
        <div class="check-ok">
          {check.preview && <img class="check-preview" src={check.preview} alt="" />}
          <p class="colour-green" data-testid="rtsp-check">
            {check.message}
          </p>
        </div>
      )}
      <div class="modal-actions">
        <button type="button" class="button" onClick={props.onCancel}>
          {t('cancel')}
        </button>
        {check.phase === 'ok' ? (
          <button type="button" class="button primary" disabled={saving} data-testid="rtsp-agree" onClick={() => void save()}>
            {saving ? t('saving') : t('agree')}
          </button>
        ) : changed ? (
          <button type="button" class="button primary" disabled={check.phase === 'checking'} data-testid="rtsp-check-button" onClick={() => void runCheck()}>
            {check.phase === 'checking' ? t('checkingCamera') : t('checkCamera')}
          </button>
        ) : (
          <button type="button" class="button primary" disabled={saving || !subChanged} data-testid="rtsp-save" onClick={() => void save()}>
            {saving ? t('saving') : t('save')}
          </button>
        )}
      </div>
    </div>
  );
}

export function RtspCameraDialog(props: { camera: Camera; onClose: () => void }) {
  const t = useT();
  return (
    <Modal title={`${t('editCamera')}: ${props.camera.name || props.camera.id}`} onClose={props.onClose} wide label={t('editCamera')}>
      <RtspCameraForm camera={props.camera} onSaved={props.onClose} onCancel={props.onClose} />
    </Modal>
  );
}
