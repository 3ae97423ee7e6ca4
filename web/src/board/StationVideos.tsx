// The video area of a card: the main (panoramic) camera and the tracking
// camera as a picture-in-picture box that can be moved, resized, pinned and
// swapped while the station is active.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { failureText } from '../core/api';
import { readStored, storageKeys, writeStored } from '../core/storage';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { useSize } from '../ui/use-size';
import type { LivePhase } from '../core/extension-points';
import { CameraVideo } from './CameraVideo';
import { movePip, pipFromSaved, pipHeight, pipSaveBody, resizePip, type Corner, type PipLayout } from './pip';
import type { Preview, Station } from '../state/station';
import { saveStation } from '../state/station-store';

const corners: Corner[] = ['top-left', 'top-right', 'bottom-left', 'bottom-right'];

export function mainPreviewOf(station: Station): Preview | undefined {
  return station.previews.find((p) => p.isPrimary) ?? station.previews[0];
}

export function StationVideos(props: {
  station: Station;
  onMainPhase: (phase: LivePhase) => void;
  onStopConnecting: () => void;
  fullscreen: boolean;
  children?: ComponentChildren;
}) {
  const t = useT();
  const { station } = props;
  const areaRef = useRef<HTMLDivElement>(null);
  const [swapped, setSwapped] = useState(false);
  const [pinned, setPinned] = useState(readStored(storageKeys.pipPinned(station.id)) === 'true');
  const saved = pipFromSaved(station, station.isActive);
  const [layout, setLayout] = useState<PipLayout>(saved);
  const dragging = useRef(false);

  useEffect(() => {
    if (!dragging.current) setLayout(saved);
  }, [saved.x, saved.y, saved.width]);

  const mainPreview = mainPreviewOf(station);
  const mainId = mainPreview?.cameraId ?? station.primaryCameraId;
  const trackingId = station.qrcodeCameraId;
  const hasTracking = trackingId !== '' && trackingId !== mainId;
  const pipHidden = station.isActive && !hasTracking;
  const canSwap = station.isActive && station.primaryCameraId !== '' && hasTracking;
  const showSwapped = swapped && canSwap;
  const bigId = showSwapped ? trackingId : mainId;
  const smallId = showSwapped ? mainId : trackingId;
  const previewOf = (id: string) => station.previews.find((p) => p.cameraId === id);

  const area = useSize(areaRef);
  const aspect = () => (area && area.height > 0 ? area.width / area.height : 16 / 9);

  const startDrag = (event: PointerEvent, change: (start: PipLayout, dx: number, dy: number, at: { x: number; y: number }) => PipLayout) => {
    const area = areaRef.current;
    if (!area || !station.isActive || pinned) return;
    event.preventDefault();
    event.stopPropagation();
    const box = area.getBoundingClientRect();
    const start = layout;
    const startX = event.clientX;
    const startY = event.clientY;
    let current = start;
    dragging.current = true;
    const onMove = (move: PointerEvent) => {
      const at = { x: (move.clientX - box.left) / box.width, y: (move.clientY - box.top) / box.height };
      current = change(start, (move.clientX - startX) / box.width, (move.clientY - startY) / box.height, at);
      setLayout(current);
    };
    const onUp = async () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      dragging.current = false;
      if (current === start) return;
      const result = await saveStation(station.id, pipSaveBody(current));
      if (!result.ok) {
        setLayout(saved);
        notify.error(failureText(result, t('cameraSaveFailed')));
      }
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  const togglePin = () => {
    writeStored(storageKeys.pipPinned(station.id), String(!pinned));
    setPinned(!pinned);
  };

  const pipStyle = {
    left: `${layout.x * 100}%`,
    top: `${layout.y * 100}%`,
    width: `${layout.width * 100}%`,
    height: `${pipHeight(layout.width, aspect()) * 100}%`,
  };

  return (
    <div class="station-videos" ref={areaRef}>
      <CameraVideo
        key={`main-${bigId}`}
        preview={previewOf(bigId)}
        cameraId={bigId}
        active={station.isActive}
        fullscreen={props.fullscreen}
        onPhase={showSwapped ? undefined : props.onMainPhase}
        onStopConnecting={props.onStopConnecting}
      />
      {!pipHidden && (
        <div class="pip" style={pipStyle} data-testid="pip">
          {smallId !== '' ? (
            <CameraVideo
              key={`pip-${smallId}`}
              preview={previewOf(smallId)}
              cameraId={smallId}
              active={station.isActive}
              onPhase={showSwapped ? props.onMainPhase : undefined}
              compact
            />
          ) : (
            <div class="pip-empty">
              <span>{t('trackingCameraDescription')}</span>
              <span class="muted">{t('optional')}</span>
            </div>
          )}
          {station.isActive && (
            <div class="pip-tools">
              {!pinned && (
                <button
                  type="button"
                  class="icon-button"
                  title={t('movePip')}
                  onPointerDown={(event) => startDrag(event, (start, dx, dy) => movePip(start, dx, dy, aspect()))}
                >
                  <Icon name="move" />
                </button>
              )}
              <button type="button" class="icon-button" title={pinned ? t('unpinPip') : t('pinPip')} onClick={togglePin}>
                <Icon name={pinned ? 'pinned' : 'unpinned'} />
              </button>
              {canSwap && (
                <button type="button" class="icon-button" title={t('swapVideos')} onClick={() => setSwapped(!swapped)}>
                  <Icon name="swap" />
                </button>
              )}
            </div>
          )}
          {station.isActive &&
            !pinned &&
            corners.map((corner) => (
              <span
                key={corner}
                class={`pip-corner ${corner}`}
                title={t('resizePip')}
                onPointerDown={(event) => startDrag(event, (start, _dx, _dy, at) => resizePip(start, corner, at, aspect()))}
              />
            ))}
        </div>
      )}
      {props.children}
    </div>
  );
}
