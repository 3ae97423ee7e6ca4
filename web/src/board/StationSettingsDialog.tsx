// A station's settings: auto start, packing staff, scanner, sounds and audio
// source. Saving sends only what changed.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { loadCameras } from '../state/camera-list';
import { api, failureText, listOf } from '../core/api';
import { useStore } from '../core/store';
import { useT } from '../i18n/language';
import { askConfirmation } from '../ui/confirm';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { QrCode } from '../ui/QrCode';
import { deactivateFirst } from './card-actions';
import { staffCode } from '../state/command-codes';
import { changedSettings, needsDeactivation, settingsValues, type SettingsValues } from './settings-changes';
import { SoundPicker } from './SoundPicker';
import { isDraft, type Station } from '../state/station';
import { deleteStation, saveStation } from '../state/station-store';
import { createStaff, deleteStaff, loadStaff, staffStore } from './staff';

type Tab = 'stationEmployees' | 'barcodeScanners' | 'notificationSounds' | 'recordingAudio';

interface Scanner {
  value: string;
  title: string;
  path: string;
  vid: string;
  pid: string;
}

function readScanners(data: unknown): Scanner[] {
  const list = listOf(data);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return list
    .filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object')
    .map((e) => ({
      value: text(e.name) || text(e.id) || text(e.path),
      title: text(e.name) || text(e.label) || text(e.deviceName) || text(e.id) || text(e.path) || 'Máy quét',
      path: text(e.path),
      vid: text(e.vid) || text(e.vendorId),
      pid: text(e.pid) || text(e.productId),
    }));
}

function StaffTab(props: { value: string; onChange: (id: string) => void }) {
  const t = useT();
  const staff = useStore(staffStore);
  const [query, setQuery] = useState('');
  const [name, setName] = useState('');
  const [failed, setFailed] = useState(false);
  const [printing, setPrinting] = useState<string | null>(null);
  useEffect(() => {
    void loadStaff().then((result) => setFailed(!result.ok));
  }, []);
  const add = async () => {
    if (name.trim() === '') return;
    const result = await createStaff(name.trim());
    if (!result.ok) return notify.error(failureText(result, t('addEmployee')));
    setName('');
    if (result.data) props.onChange(result.data.id);
  };
  const remove = async (id: string) => {
    const result = await deleteStaff(id);
    if (!result.ok) return notify.error(failureText(result, t('deleteEmployee')));
    if (id === props.value) props.onChange('');
  };
  const shown = (staff ?? []).filter((m) => m.name.toLowerCase().includes(query.trim().toLowerCase()));
  return (
    <div>
      <p class="muted small">{t('stationEmployeesDescription')}</p>
      <input class="input" placeholder={t('searchEmployee')} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      {staff === null && !failed && <p class="muted">{t('loadingStationEmployees')}</p>}
      {failed && <p class="error-text">{t('stationEmployeesLoadFailed')}</p>}
      {staff?.length === 0 && <p class="muted">{t('noStationEmployees')}</p>}
      <ul class="choice-list">
        {shown.map((member) => (
          <li key={member.id} class={member.id === props.value ? 'choice selected' : 'choice'}>
            <button type="button" class="choice-main" onClick={() => props.onChange(member.id === props.value ? '' : member.id)}>
              {member.name}
            </button>
            <button type="button" class="icon-button" title={t('printQrShort')} onClick={() => setPrinting(member.id)}>
              <Icon name="print" />
            </button>
            <button type="button" class="icon-button" title={t('deleteEmployee')} onClick={() => void remove(member.id)}>
              <Icon name="trash" />
            </button>
          </li>
        ))}
      </ul>
      <div class="row gap">
        <input class="input" placeholder={t('employeeNamePlaceholder')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" class="button" onClick={() => void add()}>
          {t('addEmployee')}
        </button>
      </div>
      <p class="muted small">{t('employeeNameImmutableNote')}</p>
      {printing && (
        <Modal title={t('printQrTitle')} onClose={() => setPrinting(null)}>
          <div class="code-card">
            <QrCode text={staffCode(printing)} />
            <p class="small">{t('employeeQrDescription')}</p>
            <code>{staffCode(printing)}</code>
            <button type="button" class="button small" onClick={() => window.print()}>
              {t('printQrCode')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function ScannerTab(props: { value: string; onChange: (v: string) => void }) {
  const t = useT();
  const [scanners, setScanners] = useState<Scanner[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState('');
  useEffect(() => {
    void api.get<unknown>('/api/barcode/list').then((result) => {
      setFailed(!result.ok);
      setScanners(result.ok ? readScanners(result.data) : []);
    });
  }, []);
  const shown = (scanners ?? []).filter((s) => `${s.title} ${s.path}`.toLowerCase().includes(query.trim().toLowerCase()));
  return (
    <div>
      <p class="muted small">{t('barcodeScannersDescription')}</p>
      <input class="input" placeholder={t('searchBarcodeScanner')} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      {scanners === null && <p class="muted">{t('loadingBarcodeScanners')}</p>}
      {failed && <p class="error-text">{t('barcodeScannersLoadFailed')}</p>}
      {scanners?.length === 0 && !failed && <p class="muted">{t('noBarcodeScanners')}</p>}
      <ul class="choice-list">
        {shown.map((scanner) => (
          <li key={scanner.value} class={scanner.value === props.value ? 'choice selected' : 'choice'}>
            <button type="button" class="choice-main" data-testid="scanner-choice" onClick={() => props.onChange(scanner.value === props.value ? '' : scanner.value)}>
              <span>{scanner.title}</span>
              <span class="muted small">{[scanner.path, scanner.vid && `VID ${scanner.vid}`, scanner.pid && `PID ${scanner.pid}`].filter(Boolean).join(' · ')}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function SoundsTab(props: { values: SettingsValues; set: (patch: Partial<SettingsValues>) => void }) {
  const t = useT();
  const [devices, setDevices] = useState<string[] | null>(null);
  useEffect(() => {
    void api.get<unknown>('/api/sound/devices').then((result) => {
      const list = result.ok && Array.isArray(result.data) ? result.data : [];
      setDevices(list.map((d) => (typeof d === 'string' ? d : typeof d?.name === 'string' ? d.name : '')).filter((n) => n !== ''));
    });
  }, []);
  return (
    <div>
      <p class="muted small">{t('notificationSoundsDescription')}</p>
      <SoundPicker keyword="loc_start" label={t('startSound')} value={props.values.startSound} onChange={(id) => props.set({ startSound: id })} />
      <SoundPicker keyword="loc_end" label={t('endSound')} value={props.values.endSound} onChange={(id) => props.set({ endSound: id })} />
      <label class="field">
        <span>{t('audioOutputDevice')}</span>
        <select class="select" value={props.values.audioDevice} onChange={(e) => props.set({ audioDevice: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">{t('defaultAudioOutputDevice')}</option>
          {(devices ?? []).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <span class="muted small">{devices === null ? t('loadingAudioOutputDevices') : t('audioOutputDeviceDescription')}</span>
      </label>
    </div>
  );
}

interface AudioSource {
  id: string;
  name: string;
  type: string;
  available: boolean;
}

function AudioTab(props: { value: string; onChange: (v: string) => void }) {
  const t = useT();
  const [sources, setSources] = useState<AudioSource[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    void (async () => {
      const cameras = await loadCameras();
      if (!cameras.ok) return setFailed(true);
      const ids = cameras.data.filter((c) => c.type === 'rtsp').map((c) => c.id);
      const probed = await api.post<{ items?: unknown }>('/api/camera/audio-probe', { ids });
      if (!probed.ok) return setFailed(true);
      const items = Array.isArray(probed.data?.items) ? probed.data.items : [];
      setSources(
        items
          .filter((i): i is Record<string, unknown> => i !== null && typeof i === 'object' && typeof i.id === 'string')
          .map((i) => ({ id: i.id as string, name: typeof i.name === 'string' ? i.name : (i.id as string), type: String(i.type ?? ''), available: i.available !== false })),
      );
    })();
  }, []);
  return (
    <div>
      <p class="muted small">{t('recordingAudioDescription')}</p>
      {sources === null && !failed && <p class="muted">{t('loadingAudioSources')}</p>}
      {failed && <p class="error-text">{t('audioSourcesLoadFailed')}</p>}
      {sources?.length === 0 && <p class="muted">{t('noAudioSources')}</p>}
      <ul class="choice-list">
        {props.value !== '' && (
          <li class="choice">
            <button type="button" class="choice-main" onClick={() => props.onChange('')}>
              {t('clearAudioSource')}
            </button>
          </li>
        )}
        {(sources ?? []).map((source) => (
          <li key={source.id} class={source.id === props.value ? 'choice selected' : 'choice'}>
            <button type="button" class="choice-main" disabled={!source.available} onClick={() => props.onChange(source.id)}>
              <span>{source.name}</span>
              <span class="muted small">
                {source.type === 'micrortsp' ? t('audioSourceRtsp') : t('audioSourceMicrophone')}
                {!source.available && ` · ${t('audioSourceUnavailable')}`}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function StationSettingsDialog(props: { station: Station; onClose: () => void }) {
  const t = useT();
  const { station } = props;
  const [values, setValues] = useState<SettingsValues>(settingsValues(station));
  const [tab, setTab] = useState<Tab>('stationEmployees');
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<SettingsValues>) => setValues({ ...values, ...patch });

  const save = async () => {
    const changed = changedSettings(settingsValues(station), values);
    if (Object.keys(changed).length === 0) return props.onClose();
    if (needsDeactivation(changed) && !(await deactivateFirst(station, 'activeLocationCameraChangeDescription', 'deactivateAndUpdate'))) return;
    setSaving(true);
    const result = await saveStation(station.id, changed);
    setSaving(false);
    if (!result.ok) return notify.error(failureText(result, t('settingsSaveFailed')));
    notify.success(t('settingsSaved'));
    props.onClose();
  };

  const remove = async () => {
    const yes = station.isActive
      ? await deactivateFirst(station, 'activeLocationDeleteDescription', 'deactivateAndDelete')
      : await askConfirmation(t('deleteStationConfirm', { name: station.name }), t('deleteStationDescription'), t('deleteStation'));
    if (!yes) return;
    const result = await deleteStation(station.id);
    if (!result.ok) return notify.error(failureText(result, t('stationDeleteFailed')));
    notify.success(t('stationDeleted'));
    props.onClose();
  };

  const tabs: Tab[] = ['stationEmployees', 'barcodeScanners', 'notificationSounds', 'recordingAudio'];
  return (
    <Modal title={station.name} onClose={props.onClose} wide label={t('stationSettings')}>
      <label class="switch-row">
        <input type="checkbox" checked={values.feAutoStart} onChange={(e) => set({ feAutoStart: (e.currentTarget as HTMLInputElement).checked })} />
        <span>
          <strong>{t('autoStart')}</strong>
          <span class="muted small">{` ${t('autoStartDescription')}`}</span>
        </span>
      </label>
      <div class="tabs" role="tablist">
        {tabs.map((name) => (
          <button key={name} type="button" role="tab" class={name === tab ? 'tab selected' : 'tab'} onClick={() => setTab(name)}>
            {t(name)}
          </button>
        ))}
      </div>
      <div class="tab-body">
        {tab === 'stationEmployees' && <StaffTab value={values.employee} onChange={(employee) => set({ employee })} />}
        {tab === 'barcodeScanners' && <ScannerTab value={values.barcodeDeviceId} onChange={(barcodeDeviceId) => set({ barcodeDeviceId })} />}
        {tab === 'notificationSounds' && <SoundsTab values={values} set={set} />}
        {tab === 'recordingAudio' && <AudioTab value={values.audioSourceId} onChange={(audioSourceId) => set({ audioSourceId })} />}
      </div>
      <div class="modal-actions">
        {!isDraft(station) && (
          <button type="button" class="button danger" onClick={() => void remove()}>
            {t('deleteStation')}
          </button>
        )}
        <span class="spacer" />
        <button type="button" class="button" onClick={props.onClose}>
          {t('cancel')}
        </button>
        <button type="button" class="button primary" disabled={saving} onClick={() => void save()} data-testid="settings-save">
          {saving ? t('saving') : t('save')}
        </button>
      </div>
    </Modal>
  );
}
