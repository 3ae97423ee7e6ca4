// The three ways to start (or, while recording, to go on): the tracking
// camera, the scanner and the code field, each with its state.

import { useState } from 'preact/hooks';
import { openSettings } from '../core/extension-points';
import { readStored, storageKeys, writeStored } from '../core/storage';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import type { Station } from '../state/station';
import type { ScannerState } from './use-scanner-status';

export function RecordingGuide(props: { station: Station; recording: boolean; scanner: ScannerState }) {
  const t = useT();
  const key = storageKeys.recordingGuideVisible(props.station.id);
  const [visible, setVisible] = useState(readStored(key) !== 'false');
  const setShown = (shown: boolean) => {
    writeStored(key, String(shown));
    setVisible(shown);
  };
  if (!visible) {
    return (
      <button type="button" class="link-button guide-show" onClick={() => setShown(true)} data-testid="guide-show">
        {props.recording ? t('showRecordingNextGuide') : t('showRecordingStartGuide')}
      </button>
    );
  }
  const hasTracking = props.station.qrcodeCameraId !== '';
  const scanner = props.scanner;
  const scannerStatus =
    scanner.kind === 'ready'
      ? t('recordingGuideReady')
      : scanner.kind === 'error'
        ? t('recordingGuideConnectionError')
        : scanner.kind === 'connecting'
          ? t('recordingGuideConnecting')
          : t('recordingGuideNotConfigured');
  const scannerDetail =
    scanner.kind === 'ready'
      ? t('recordingGuideBarcodeReadyDetail')
      : scanner.kind === 'error'
        ? scanner.error
        : scanner.kind === 'connecting'
          ? t('recordingGuideBarcodeConnectingDetail')
          : t('recordingGuideBarcodeMissingDetail');
  const rows = [
    {
      text: props.recording ? t('recordingNextGuideQr') : t('recordingStartGuideQr'),
      status: hasTracking ? t('recordingGuideReady') : t('recordingGuideNotConfigured'),
      detail: hasTracking ? t('recordingGuideQrReadyDetail') : t('recordingGuideQrMissingDetail'),
      ready: hasTracking,
    },
    {
      text: props.recording ? t('recordingNextGuideBarcode') : t('recordingStartGuideBarcode'),
      status: scannerStatus,
      detail: scannerDetail,
      ready: scanner.kind === 'ready',
    },
    {
      text: props.recording ? t('recordingNextGuideManual') : t('recordingStartGuideManual'),
      status: t('recordingGuideReady'),
      detail: t('recordingGuideManualDetail'),
      ready: true,
    },
  ];
  return (
    <div class="recording-guide" data-testid="recording-guide">
      <div class="guide-head">
        <strong>{props.recording ? t('recordingNextGuideTitle') : t('recordingStartGuideTitle')}</strong>
        <button type="button" class="icon-button" title={t('closeRecordingStartGuide')} onClick={() => setShown(false)}>
          <Icon name="cross" />
        </button>
      </div>
      {props.recording && <p class="small">{t('recordingNextGuideDescription')}</p>}
      <ol class="guide-steps">
        {rows.map((row) => (
          <li key={row.text}>
            <span>{row.text}</span>
            <span class={row.ready ? 'guide-status ready' : 'guide-status'} title={row.detail}>
              {row.status}
            </span>
          </li>
        ))}
      </ol>
      {props.recording && (
        <p class="small">
          {`${t('recordingNextGuideStopPrefix')} `}
          <button type="button" class="link-button" onClick={() => openSettings('qrStop')}>
            {t('recordingNextGuideStopLink')}
          </button>
          {` ${t('recordingNextGuideStopSuffix')}`}
        </p>
      )}
    </div>
  );
}
