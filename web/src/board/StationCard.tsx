// One packing station on the board.

import { useEffect, useRef, useState } from 'preact/hooks';
import { screens } from '../core/extension-points';
import { notify } from '../core/notices';
import { sessionStore, shownAccount } from '../state/session';
import { useSelected, useStore } from '../core/store';
import { hub } from '../hub/hub-client';
import { languageStore, useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { useSecondTick } from '../ui/ticker';
import { jobsStore, runningRecordingIn } from '../state/jobs-store';
import type { LivePhase } from '../core/extension-points';
import { chooseCamera, saveScanMode, saveVideoType, startRecording, stopRecording } from './card-actions';
import { elapsedSince, mainButton, mainButtonDisabled, manualCode } from './card-state';
import { CommandCodeDialog } from './CommandCodeDialog';
import { NameEditor } from './NameEditor';
import { RecordingGuide } from './RecordingGuide';
import { StationSettingsDialog } from './StationSettingsDialog';
import { asScanMode, stationCameraIds, type ScanMode, type Station, type VideoType } from '../state/station';
import { activateWithNotice, busyStore, deactivateWithNotice } from '../state/station-store';
import { mainPreviewOf, StationVideos } from './StationVideos';
import { staffStore, loadStaff } from './staff';
import { useScannerStatus } from './use-scanner-status';

// The running time of a recording, ticking on its own so that the card
// around it does not render every second; on the page's one clock, so that
// it changes in the same frame as the job list's times.
function RecordingTime(props: { startTime: string }) {
  const now = useSecondTick();
  return <>{elapsedSince(props.startTime, now)}</>;
}

// The card's code subscriptions: its main and tracking cameras while active.
function useCodeSubscriptions(station: Station): void {
  const ids = station.isActive ? stationCameraIds(station.primaryCameraId, station.qrcodeCameraId) : [];
  const key = ids.join('\n');
  useEffect(() => {
    const releases = ids.map((id) => hub.subscribe('camera/qr/sub', id, 'camera/qr/unsub'));
    return () => releases.forEach((release) => release());
  }, [key]);
}

function StaffLine(props: { employee: string }) {
  const t = useT();
  const staff = useStore(staffStore);
  const session = useStore(sessionStore);
  const language = useStore(languageStore);
  useEffect(() => {
    if (props.employee !== '') void loadStaff();
  }, [props.employee]);
  const name = props.employee === '' ? shownAccount(session, language) : staff?.find((m) => m.id === props.employee)?.name || props.employee;
  return (
    <div class="staff-line small">
      <span class="muted">{`${t('packagingEmployeeLabel')} `}</span>
      <span data-testid="staff-name">{name}</span>
    </div>
  );
}

function ScanModeMenu(props: { station: Station }) {
  const t = useT();
  const preview = mainPreviewOf(props.station);
  const cameraId = props.station.primaryCameraId || preview?.cameraId || '';
  const mode = asScanMode(props.station.previews.find((p) => p.cameraId === cameraId)?.scanMode);
  const labels: Record<ScanMode, string> = { qr: t('scanModeQr'), barcode: t('scanModeBarcode'), none: t('scanModeNone') };
  return (
    <label class="scan-mode">
      <span class="muted small">{t('scanMode')}</span>
      <select
        class="select small"
        value={mode}
        data-testid="scan-mode"
        onChange={(event) => {
          const next = (event.currentTarget as HTMLSelectElement).value as ScanMode;
          if (next !== mode) void saveScanMode(cameraId, next, mode);
        }}
      >
        {(['qr', 'barcode', 'none'] as const).map((value) => (
          <option key={value} value={value}>
            {labels[value]}
          </option>
        ))}
      </select>
    </label>
  );
}

function CodeEntry(props: { station: Station }) {
  const t = useT();
  const [code, setCode] = useState('');
  const [starting, setStarting] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const submit = async () => {
    const trimmed = code.trim();
    if (trimmed === '' || starting) return;
    setStarting(true);
    const ok = await startRecording(props.station, trimmed);
    setStarting(false);
    if (ok) setCode('');
    input.current?.focus();
  };
  return (
    <div class="code-entry">
      <input
        ref={input}
        class="input"
        value={code}
        placeholder={t('trackingCodePlaceholder')}
        data-testid="code-input"
        onInput={(event) => setCode((event.currentTarget as HTMLInputElement).value)}
        onKeyDown={(event) => event.key === 'Enter' && void submit()}
      />
      <div class="menu-anchor">
        <button type="button" class="button small" title={t('manualRecordingMenu')} onClick={() => setMenuOpen(!menuOpen)}>
          <Icon name="more" />
        </button>
        {menuOpen && (
          <div class="menu" role="menu">
            <button
              type="button"
              class="menu-item"
              role="menuitem"
              data-testid="manual-start"
              onClick={() => {
                setMenuOpen(false);
                void startRecording(props.station, manualCode(Date.now()));
              }}
            >
              <strong>{t('manualStartRecording')}</strong>
              <span class="muted small">{t('manualStartRecordingDescription')}</span>
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

export function StationCard(props: {
  station: Station;
  stationCount: number;
  maximised: boolean;
  onToggleMaximise: () => void;
  hiddenCount: number;
  dragHandle: preact.ComponentChildren;
}) {
  const t = useT();
  const { station } = props;
  const busy = useSelected(busyStore, (set) => set.has(station.id));
  // Only the running recording's start matters here: progress updates of
  // the station's jobs come many times a second and need no new render.
  const recordingStart = useSelected(jobsStore, (state) => {
    const running = runningRecordingIn(state.jobs, station.id);
    return running ? running.startTime ?? '' : null;
  });
  const recording = recordingStart === null ? null : { startTime: recordingStart };
  const [phase, setPhase] = useState<LivePhase>('connecting');
  const [picker, setPicker] = useState<'main' | 'tracking' | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [codesOpen, setCodesOpen] = useState(false);
  const scanner = useScannerStatus(station.barcodeDeviceId);
  useCodeSubscriptions(station);
  useEffect(() => {
    if (!station.isActive) setPhase('connecting');
  }, [station.isActive]);

  const hasMain = station.primaryCameraId !== '';
  const mainPreview = mainPreviewOf(station);
  const hasMainStream = Boolean(mainPreview && (mainPreview.webrtcMain || mainPreview.webrtc));
  const button = mainButton({ recording: recording !== null, isActive: station.isActive, videoPhase: phase });
  const playing = station.isActive && phase === 'playing';

  const onMainButton = () => {
    if (button.kind === 'stopRecording') void stopRecording(station.id);
    else if (button.kind === 'deactivate') void deactivateWithNotice(station.id);
    else void activateWithNotice(station);
  };
  const needsCamera = (open: () => void) => () => (hasMain ? open() : notify.info(t('cameraRequiredBeforeEdit')));
  const Picker = screens.cameraPicker;

  return (
    <article class={station.isActive ? 'station-card active' : 'station-card'} data-testid="station-card" data-station-id={station.id}>
      <header class="card-head">
        {props.dragHandle}
        <NameEditor station={station} canEdit={hasMain} />
        {props.maximised && props.hiddenCount > 0 && <span class="badge">{`+${props.hiddenCount}`}</span>}
        <span class="spacer" />
        <button type="button" class="button small" onClick={() => setCodesOpen(true)}>
          {t('printQrShort')}
        </button>
        <button type="button" class="button small" onClick={needsCamera(() => setSettingsOpen(true))} data-testid="open-settings">
          {t('stationSettings')}
        </button>
        {props.stationCount > 1 && (
          <button type="button" class="icon-button" title={props.maximised ? t('minimizeVideo') : t('maximizeVideo')} onClick={props.onToggleMaximise}>
            <Icon name={props.maximised ? 'collapse' : 'expand'} />
          </button>
        )}
      </header>
      <StaffLine employee={station.employee} />
      <StationVideos
        station={station}
        fullscreen={props.maximised}
        onMainPhase={setPhase}
        onStopConnecting={() => void deactivateWithNotice(station.id)}
      >
        {station.isActive && playing && (
          <RecordingGuide station={station} recording={recording !== null} scanner={scanner} />
        )}
      </StationVideos>
      <div class="camera-choice">
        <button type="button" class="button small" onClick={() => setPicker('main')} data-testid="choose-main">
          {t('chooseMainCamera')}
        </button>
        <button type="button" class="button small" onClick={() => setPicker('tracking')} data-testid="choose-tracking">
          {t('chooseTrackingCamera')}
        </button>
      </div>
      <div class="card-controls">
        <button
          type="button"
          class={button.kind === 'stopRecording' ? 'button danger' : station.isActive ? 'button' : 'button primary'}
          disabled={mainButtonDisabled({ busy, isActive: station.isActive, hasMainStream })}
          onClick={onMainButton}
          data-testid="main-button"
        >
          {button.kind === 'stopRecording' ? (
            <span>
              <span class="rec" data-testid="rec">REC</span> {`${t('stopVideoRecording')} `}
              <RecordingTime startTime={recording?.startTime ?? ''} />
            </span>
          ) : (
            t(button.key)
          )}
        </button>
        {hasMain && (
          <div class="video-types" role="group">
            {(['packing', 'unboxing', 'other'] as VideoType[]).map((type) => (
              <button
                key={type}
                type="button"
                class={station.videoType === type ? 'button small selected' : 'button small'}
                aria-pressed={station.videoType === type}
                onClick={() => type !== station.videoType && void saveVideoType(station.id, type)}
              >
                {t(type === 'unboxing' ? 'unpacking' : type)}
              </button>
            ))}
          </div>
        )}
        {station.isActive && hasMain && <ScanModeMenu station={station} />}
      </div>
      {playing && <CodeEntry station={station} />}
      {picker && Picker && (
        <Picker
          role={picker}
          selectedId={picker === 'main' ? station.primaryCameraId : station.qrcodeCameraId}
          onClose={() => setPicker(null)}
          onPick={(cameraId) => {
            const role = picker;
            setPicker(null);
            void chooseCamera(station.id, role, cameraId);
          }}
        />
      )}
      {settingsOpen && <StationSettingsDialog station={station} onClose={() => setSettingsOpen(false)} />}
      {codesOpen && <CommandCodeDialog onClose={() => setCodesOpen(false)} />}
    </article>
  );
}
