// One camera of a card: its live video with the code overlay while the
// station is active, its thumbnail otherwise, and its label with a tooltip.

import { useRef, useState } from 'preact/hooks';
import { cameraListReady, camerasStore } from '../state/camera-list';
import { useSelected, useStore } from '../core/store';
import { screens, type LivePhase } from '../core/extension-points';
import { useSize } from '../ui/use-size';
import { cameraLabel, maskPassword } from '../state/camera-label';
import { CodeOverlay } from './CodeOverlay';
import type { Preview } from '../state/station';
import { notify } from '../core/notices';

function CameraInfo(props: { cameraId: string; compact: boolean }) {
  const camera = useSelected(camerasStore, (all) => all.get(props.cameraId));
  const copy = (text: string) => {
    void navigator.clipboard?.writeText(text).then(() => notify.success('Đã sao chép'));
  };
  const mainstream = camera ? maskPassword(camera.mainstream) : '';
  return (
    <div class="camera-label" data-testid="camera-label">
      <span>{props.compact ? 'IP' : cameraLabel(camera)}</span>
      <div class="camera-tooltip" role="tooltip">
        <strong>Thông tin camera</strong>
        <div>
          <span class="muted">Tên camera: </span>
          {camera?.name ?? ''}
        </div>
        <div>
          <span class="muted">ID camera: </span>
          {props.cameraId}
          <button type="button" class="link-button" onClick={() => copy(props.cameraId)}>
            Sao chép
          </button>
        </div>
        <div>
          <span class="muted">Mainstream: </span>
          <span data-testid="tooltip-mainstream">{mainstream}</span>
          {/* The copy holds the address without its password, like the tooltip. */}
          <button type="button" class="link-button" onClick={() => copy(mainstream)}>
            Sao chép
          </button>
        </div>
      </div>
    </div>
  );
}

export function CameraVideo(props: {
  preview: Preview | undefined;
  cameraId: string;
  active: boolean;
  fullscreen?: boolean;
  onPhase?: (phase: LivePhase) => void;
  onStopConnecting?: () => void;
  compact?: boolean;
}) {
  const camera = useSelected(camerasStore, (all) => all.get(props.cameraId));
  const listReady = useStore(cameraListReady);
  const boxRef = useRef<HTMLDivElement>(null);
  const tile = useSize(boxRef);
  const [frame, setFrame] = useState<{ width: number; height: number } | null>(null);
  const preview = props.preview;
  const LiveVideo = screens.liveVideo;
  const CameraThumbnail = screens.cameraThumbnail;
  return (
    <div class="camera-video" ref={boxRef}>
      {props.active && preview ? (
        LiveVideo && (
          <LiveVideo
            cameraId={props.cameraId}
            cameraType={camera?.type || preview.type}
            mainAddress={camera?.webrtcMainUrl || preview.webrtcMain}
            subAddress={camera?.webrtcUrl || preview.webrtc}
            hasSubStream={listReady ? (camera ? camera.substream.trim() !== '' : true) : null}
            fullscreen={props.fullscreen}
            onPhase={props.onPhase}
            onStopConnecting={props.onStopConnecting}
            onVideoSize={setFrame}
          >
            <CodeOverlay cameraId={props.cameraId} frame={frame} tile={tile} />
          </LiveVideo>
        )
      ) : (
        CameraThumbnail && <CameraThumbnail cameraId={props.cameraId} />
      )}
      {props.cameraId !== '' && <CameraInfo cameraId={props.cameraId} compact={props.compact === true} />}
    </div>
  );
}
