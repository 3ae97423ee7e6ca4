// The camera choice of a station card: every camera as a tile (filtered by
// type), where cameras are also renamed, re-addressed and deleted, and a
// first tile that adds one.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { CameraPickerProps } from '../core/extension-points';
import { notify } from '../core/notices';
import { cameraLabel, maskPassword } from '../state/camera-label';
import { CameraThumbnail } from './CameraThumbnail';
import { failureText } from '../core/api';
import { readStored, storageKeys, writeStored } from '../core/storage';
import { useStore } from '../core/store';
import { useT, t as translate } from '../i18n/language';
import { askConfirmation } from '../ui/confirm';
import { CopyButton } from '../ui/CopyButton';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { NameInput } from '../ui/NameInput';
import { AddCameraDialog } from './AddCameraDialog';
import { BatchResultDialog } from './BatchResultDialog';
import { deleteCamera, renameCamera } from './camera-actions';
import { camerasStore, loadCameras, type Camera } from '../state/camera-list';
import { asPickerFilter, checkCameraName, filterCounts, maxCameraNameLength, passesPickerFilter, type BatchResult, type PickerFilter } from './camera-rules';
import { RtspCameraDialog } from './RtspCameraForm';

function CameraName(props: { camera: Camera }) {
  const t = useT();
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const commit = async () => {
    const check = checkCameraName(typed, props.camera.name);
    if (!check.ok) {
      if (check.reason === 'unchanged') return setEditing(false);
      return setError(check.reason === 'empty' ? t('cameraNameRequired') : t('cameraNameTooLong', { max: maxCameraNameLength }));
    }
    setSaving(true);
    const result = await renameCamera(props.camera, check.name);
    setSaving(false);
    if (!result.ok) return notify.error(failureText(result, t('cameraNameSaveFailed')));
    notify.success(t('cameraNameSaved'));
    setEditing(false);
  };
  if (!editing) {
    return (
      <button
        type="button"
        class="picker-name"
        title={t('editCameraName')}
        data-testid="camera-name"
        onClick={() => {
          setTyped(props.camera.name);
          setError('');
          setEditing(true);
        }}
      >
        {props.camera.name || props.camera.id}
      </button>
    );
  }
  return (
    <NameInput
      value={typed}
      label={t('cameraNameLabel')}
      placeholder={t('cameraNamePlaceholder')}
      saveText={t('save')}
      error={error}
      busy={saving}
      testId="camera-name-input"
      errorTestId="camera-name-error"
      onInput={(value) => {
        setTyped(value);
        setError('');
      }}
      onCommit={() => void commit()}
      onCancel={() => setEditing(false)}
    />
  );
}

// Asks first (naming the stations' loss when the camera is in use) and
// deletes with force.
async function confirmAndDelete(camera: Camera, inUse: boolean): Promise<void> {
  const yes = await askConfirmation(
    translate('deleteCameraConfirm', { name: camera.name || camera.id }),
    translate(inUse ? 'deleteCameraInUseDescription' : 'deleteCameraDescription'),
    translate('deleteCamera'),
  );
  if (!yes) return;
  const result = await deleteCamera(camera.id);
  if (result.ok) return notify.success(translate('cameraDeleted'));
  if (result.code === 'CAMERA_IN_USE_BY_LOCATION' && !inUse) return confirmAndDelete(camera, true);
  notify.error(failureText(result, translate('cameraDeleteFailed')));
}

function CameraTile(props: { camera: Camera; selected: boolean; onPick: (id: string) => void; onEdit: () => void }) {
  const t = useT();
  const { camera } = props;
  return (
    <div class={props.selected ? 'picker-tile selected' : 'picker-tile'} data-testid="picker-tile" data-camera-id={camera.id}>
      <CameraThumbnail cameraId={camera.id} />
      <div class="picker-tile-head">
        <CameraName camera={camera} />
        {props.selected && <span class="badge-soft small">{t('selected')}</span>}
      </div>
      <div class="muted small">{cameraLabel(camera)}</div>
      <div class="muted small" data-testid="camera-id">
        {camera.id}
      </div>
      {camera.inUse && (
        <div class="small" data-testid="camera-in-use">
          {`${t('cameraInUse')} ${camera.usedInLocations.length > 0 ? camera.usedInLocations.join(', ') : t('unknown')}`}
        </div>
      )}
      {camera.type === 'rtsp' && camera.mainstream !== '' && (
        <div class="address-line small">
          <span class="address" data-testid="camera-address">
            {maskPassword(camera.mainstream)}
          </span>
          <CopyButton text={camera.mainstream} />
          <button type="button" class="icon-button small" title={t('editCamera')} aria-label={t('editCamera')} data-testid="edit-camera" onClick={props.onEdit}>
            <Icon name="pencil" />
          </button>
        </div>
      )}
      <div class="row gap">
        <button type="button" class={props.selected ? 'button small' : 'button small primary'} data-testid="pick-camera" onClick={() => props.onPick(props.selected ? '' : camera.id)}>
          {props.selected ? t('unselect') : t('selectCamera')}
        </button>
        <span class="spacer" />
        <button type="button" class="icon-button small" title={t('deleteCamera')} aria-label={t('deleteCamera')} data-testid="delete-camera" onClick={() => void confirmAndDelete(camera, camera.inUse)}>
          <Icon name="trash" />
        </button>
      </div>
    </div>
  );
}

export function CameraPicker(props: CameraPickerProps) {
  const t = useT();
  const cameras = [...useStore(camerasStore).values()];
  const [filter, setFilterState] = useState<PickerFilter>(() => asPickerFilter(readStored(storageKeys.cameraPickerFilter)));
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<Camera | null>(null);
  const [batch, setBatch] = useState<{ results: BatchResult[]; order: string[] } | null>(null);
  const switched = useRef(false);
  const setFilter = (next: PickerFilter) => {
    writeStored(storageKeys.cameraPickerFilter, next);
    setFilterState(next);
  };
  useEffect(() => {
    void loadCameras().then((result) => {
      setLoading(false);
      setFailed(result.ok ? null : failureText(result, t('cameraLoadFailed')));
    });
  }, []);
  // Opened on a selected camera, the picker shows that camera's type once.
  const selectedType = cameras.find((camera) => camera.id === props.selectedId)?.type;
  useEffect(() => {
    if (switched.current || (selectedType !== 'rtsp' && selectedType !== 'webcam')) return;
    switched.current = true;
    setFilter(selectedType);
  }, [selectedType]);

  const counts = filterCounts(cameras);
  const shown = cameras.filter((camera) => passesPickerFilter(camera, filter));
  const role = props.role === 'main' ? t('panoramicCameraTitleRole') : t('trackingCameraTitleRole');
  const title = `${t('chooseCameraTitlePrefix')} ${role}`;
  const filterLabels: Record<PickerFilter, string> = { all: t('cameraFilterAll'), rtsp: t('cameraTypeRtsp'), webcam: t('cameraTypeWebcam') };
  return (
    <Modal title={title} onClose={props.onClose} wide label={title}>
      <p class="modal-text">{t('chooseCameraDialogDescription')}</p>
      <div class="tabs" role="tablist">
        {(['all', 'rtsp', 'webcam'] as const).map((name) => (
          <button key={name} type="button" role="tab" aria-selected={name === filter} class={name === filter ? 'tab selected' : 'tab'} data-testid={`camera-filter-${name}`} onClick={() => setFilter(name)}>
            {`${filterLabels[name]} (${counts[name]})`}
          </button>
        ))}
      </div>
      {loading && cameras.length === 0 && <p class="muted">{t('loadingCameras')}</p>}
      {failed !== null && <p class="error-text">{failed}</p>}
      {!loading && failed === null && cameras.length === 0 && <p class="muted">{t('noCameras')}</p>}
      <div class="picker-grid">
        <button type="button" class="picker-tile add-tile" data-testid="add-camera" onClick={() => setAdding(true)}>
          <span class="add-sign">
            <Icon name="plus" />
          </span>
          <span>{t('addCamera')}</span>
        </button>
        {shown.map((camera) => (
          <CameraTile key={camera.id} camera={camera} selected={camera.id === props.selectedId} onPick={props.onPick} onEdit={() => setEditing(camera)} />
        ))}
      </div>
      {adding && (
        <AddCameraDialog
          onClose={() => setAdding(false)}
          onBatchDone={(results, order) => {
            setAdding(false);
            setBatch({ results, order });
          }}
        />
      )}
      {editing && <RtspCameraDialog camera={editing} onClose={() => setEditing(null)} />}
      {batch && <BatchResultDialog results={batch.results} scanOrder={batch.order} onClose={() => setBatch(null)} />}
    </Modal>
  );
}
