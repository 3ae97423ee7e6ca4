// The program's settings: storage, order automation, recording limits and
// the STOP code, with the language and theme of the page.

import { useState } from 'preact/hooks';
import { screens, type SettingsDialogProps, type SettingsTab } from '../core/extension-points';
import { LanguagePicker, ThemePicker } from '../ui/Preferences';
import { stopCode } from '../state/command-codes';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { AutomationTab } from './AutomationTab';
import { NumberInput } from './NumberInput';
import { numberFields, type AppSettings } from './settings-rules';
import { StorageTab } from './StorageTab';
import { usePlatformLists } from './use-platforms';
import { useSettingsData, type SettingsData } from './use-settings';

function RecordingTab(props: { settings: AppSettings; data: SettingsData }) {
  const t = useT();
  const { settings, data } = props;
  return (
    <div class="settings-tab" data-testid="recording-tab">
      <NumberInput field={numberFields.maxEventDuration} value={settings.maxEventDuration} label={t('maxVideoDuration')} unit={t('minuteUnit')} onSave={(value) => data.save({ maxEventDuration: value })} />
      <NumberInput field={numberFields.maxCameraUptime} value={settings.maxCameraUptime} label={t('locationIdleTimeout')} unit={t('minuteUnit')} onSave={(value) => data.save({ maxCameraUptime: value })} />
      <NumberInput field={numberFields.stopPostRecord} value={settings.stopPostRecord} label={t('stopAfterStopCode')} unit={t('secondUnit')} onSave={(value) => data.save({ stopPostRecord: value })} />
    </div>
  );
}

function QrStopTab() {
  const t = useT();
  const [guideOpen, setGuideOpen] = useState(false);
  const CodeCard = screens.codeCard;
  return (
    <div class="settings-tab" data-testid="qr-stop-tab">
      {CodeCard && <CodeCard code={stopCode} title={t('stopQrTitle')} description={t('stopQrDescription')} />}
      <div class="note small">
        <span class={guideOpen ? 'clamped open' : 'clamped'}>{t('stopQrGuide')}</span>
        <button type="button" class="link-button small" onClick={() => setGuideOpen(!guideOpen)}>
          {guideOpen ? t('collapse') : t('readMore')}
        </button>
      </div>
    </div>
  );
}

const tabs: { tab: SettingsTab; label: 'storageSettings' | 'automationSettings' | 'recordingSettings' | 'qrStopSettings' }[] = [
  { tab: 'storage', label: 'storageSettings' },
  { tab: 'automation', label: 'automationSettings' },
  { tab: 'recording', label: 'recordingSettings' },
  { tab: 'qrStop', label: 'qrStopSettings' },
];

export function SettingsDialog(props: SettingsDialogProps) {
  const t = useT();
  const [tab, setTab] = useState<SettingsTab>(props.tab);
  const data = useSettingsData();
  const lists = usePlatformLists();
  const { settings } = data;
  return (
    <Modal wide onClose={props.onClose} label={t('generalSettings')}>
      <div class="settings-head">
        <h2 class="modal-title">{t('generalSettings')}</h2>
        <span class="spacer" />
        <LanguagePicker onPicked={(language) => void data.save({ language })} />
        <ThemePicker />
        <button type="button" class="icon-button" title={t('close')} aria-label={t('close')} data-testid="settings-close" onClick={props.onClose}>
          <Icon name="cross" />
        </button>
      </div>
      <div class="tabs" role="tablist">
        {tabs.map((entry) => (
          <button key={entry.tab} type="button" role="tab" aria-selected={entry.tab === tab} class={entry.tab === tab ? 'tab selected' : 'tab'} data-testid={`settings-tab-${entry.tab}`} onClick={() => setTab(entry.tab)}>
            {t(entry.label)}
          </button>
        ))}
      </div>
      <div class="tab-body">
        {tab === 'qrStop' ? (
          <QrStopTab />
        ) : settings === null ? (
          data.loadFailed !== null ? <p class="error-text">{data.loadFailed}</p> : <p class="muted">{t('loadingSettings')}</p>
        ) : tab === 'storage' ? (
          <StorageTab settings={settings} data={data} />
        ) : tab === 'automation' ? (
          <AutomationTab settings={settings} data={data} lists={lists} />
        ) : (
          <RecordingTab settings={settings} data={data} />
        )}
      </div>
    </Modal>
  );
}
