// Adding a camera: an IP camera (found by a Dahua scan, or typed as an RTSP
// address) or a webcam of this computer. The last tab chosen is remembered.

import { useState } from 'preact/hooks';
import { readStored, storageKeys, writeStored } from '../core/storage';
import { useT } from '../i18n/language';
import { Modal } from '../ui/Modal';
import { asAddCameraType, type AddCameraType, type BatchResult } from './camera-rules';
import { DahuaScan } from './DahuaScan';
import { RtspCameraForm } from './RtspCameraForm';
import { WebcamTab } from './WebcamTab';

export function AddCameraDialog(props: { onClose: () => void; onBatchDone: (results: BatchResult[], scanOrder: string[]) => void }) {
  const t = useT();
  const [type, setTypeState] = useState<AddCameraType>(() => asAddCameraType(readStored(storageKeys.addCameraType)));
  const [rtspWay, setRtspWay] = useState<'scan' | 'manual'>('scan');
  const setType = (next: AddCameraType) => {
    writeStored(storageKeys.addCameraType, next);
    setTypeState(next);
  };
  return (
    <Modal title={t('addCameraTitle')} onClose={props.onClose} wide label={t('addCamera')}>
      <div class="tabs" role="tablist">
        {(['rtsp', 'webcam'] as const).map((name) => (
          <button key={name} type="button" role="tab" aria-selected={name === type} class={name === type ? 'tab selected' : 'tab'} data-testid={`camera-type-${name}`} onClick={() => setType(name)}>
            {name === 'rtsp' ? t('cameraTypeRtsp') : t('cameraTypeWebcam')}
          </button>
        ))}
      </div>
      <p class="muted small">{type === 'rtsp' ? t('cameraRtspDescription') : t('cameraWebcamDescription')}</p>
      {type === 'webcam' ? (
        <WebcamTab onAdded={props.onClose} />
      ) : (
        <>
          <div class="segmented" role="tablist">
            <button type="button" role="tab" aria-selected={rtspWay === 'scan'} class={rtspWay === 'scan' ? 'tab selected' : 'tab'} onClick={() => setRtspWay('scan')}>
              {t('cameraAutoScanTab')}
            </button>
            <button type="button" role="tab" aria-selected={rtspWay === 'manual'} class={rtspWay === 'manual' ? 'tab selected' : 'tab'} data-testid="camera-manual" onClick={() => setRtspWay('manual')}>
              {t('cameraManualTab')}
            </button>
          </div>
          {rtspWay === 'scan' ? <DahuaScan onDone={props.onBatchDone} /> : <RtspCameraForm onSaved={props.onClose} onCancel={props.onClose} />}
        </>
      )}
    </Modal>
  );
}
