// Where proof videos go (the cloud or this computer), how long local videos
// are kept or whether uploaded ones are deleted, the storage folder, and how
// full its drive is.

import { notify, showNotice } from '../core/notices';
import { api } from '../core/api';
import { useT } from '../i18n/language';
import { CopyButton } from '../ui/CopyButton';
import { Icon } from '../ui/Icon';
import { NumberInput } from './NumberInput';
import { diskCells, numberFields, type AppSettings } from './settings-rules';
import type { SettingsData } from './use-settings';

function DiskBar(props: { data: SettingsData }) {
  const t = useT();
  const { disk, diskFailed } = props.data;
  const cells = diskCells(disk?.percent ?? 0);
  return (
    <div class="field">
      <span>{t('systemDrive')}</span>
      <span class="row gap">
        <span class="disk-bar" data-testid="disk-bar">
          {cells.map((cell, index) => (
            <span key={index} class={cell.lit ? `disk-cell lit ${cell.colour}` : 'disk-cell'} data-lit={cell.lit ? 'true' : 'false'} />
          ))}
        </span>
        <span class={disk?.hasMinSpace === false ? 'colour-red' : 'colour-green'} data-testid="disk-mark">
          <Icon name={disk?.hasMinSpace === false ? 'cross' : 'check'} />
        </span>
      </span>
      <span class="muted small" data-testid="disk-usage">
        {t('driveUsage', { used: disk?.diskUsed || '0 GB', free: disk?.diskFree || '0 GB' })}
      </span>
      {diskFailed && <span class="error-text small">{t('diskUsageLoadFailed')}</span>}
    </div>
  );
}

export function StorageTab(props: { settings: AppSettings; data: SettingsData }) {
  const t = useT();
  const { settings, data } = props;
  const path = data.disk?.storagePath ?? '';

  const changeFolder = async () => {
    const result = await api.get<{ storagePath?: unknown; message?: unknown } | null>('/api/config/set-path');
    if (!result.ok) return notify.failure(result, t('storageFolderChangeFailed'));
    if (typeof result.data?.storagePath === 'string') data.setStoragePath(result.data.storagePath);
    // "cooldown": a dialog closed a moment ago; the folder stayed as it was.
    if (result.data?.message !== 'cooldown') notify.success(t('storageFolderChanged'));
    await data.reloadDisk();
  };

  const openFolder = async () => {
    const result = await api.get('/api/config/open-folder');
    if (result.ok) notify.success(t('storageFolderOpened'));
    // The program says why nothing opened (no desktop session, the opener's
    // own complaint): beneath the screen's words.
    else showNotice(t('storageFolderOpenFailed'), { kind: 'error', detail: result.message.trim() });
  };

  return (
    <div class="settings-tab" data-testid="storage-tab">
      <div class="field">
        <span>{t('storageMode')}</span>
        {(['cloud', 'local'] as const).map((mode) => (
          <label key={mode} class="switch-row">
            <input
              type="radio"
              name="saveMode"
              checked={settings.saveMode === mode}
              data-testid={`save-mode-${mode}`}
              onChange={() => void data.save({ saveMode: mode })}
            />
            <span>{mode === 'cloud' ? t('cloudKivandor') : t('localStorageMode')}</span>
          </label>
        ))}
      </div>
      {settings.saveMode === 'local' ? (
        <NumberInput
          field={numberFields.localVideoRetentionDays}
          value={settings.localVideoRetentionDays}
          label={t('localVideoRetention')}
          unit={t('dayUnit')}
          onSave={(value) => data.save({ localVideoRetentionDays: value })}
        />
      ) : (
        <label class="switch-row field">
          <input
            type="checkbox"
            checked={settings.deleteFileAfterUpload}
            data-testid="delete-after-upload"
            onChange={(e) => void data.save({ deleteFileAfterUpload: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>{`${t('deleteAfterUpload')}: ${settings.deleteFileAfterUpload ? t('enabled') : t('disabled')}`}</span>
        </label>
      )}
      <div class="field">
        <span>{settings.saveMode === 'cloud' ? t('temporaryUploadFolder') : t('localStorageMode')}</span>
        <span class="row gap">
          <code class="address" data-testid="storage-path">
            {path || '—'}
          </code>
          {path !== '' && <CopyButton text={path} />}
          <button type="button" class="button small" data-testid="change-folder" onClick={() => void changeFolder()}>
            {t('change')}
          </button>
          <button type="button" class="button small" data-testid="open-folder" onClick={() => void openFolder()}>
            {t('open')}
          </button>
        </span>
      </div>
      <DiskBar data={data} />
    </div>
  );
}
