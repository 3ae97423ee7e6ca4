// A camera's live video in a tile, with the connection overlay. RTSP cameras
// with a sub stream play it in small tiles and the main stream in large ones
// and in full screen.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { LivePhase, LiveVideoProps } from '../core/extension-points';
import { useT } from '../i18n/language';
import { liveDeadlineMs, startLive } from './live-session';
import {
  blockSubStream,
  cameraStreams,
  chooseStream,
  firstFrameDeadlineMs,
  isSubStreamBlocked,
  resizeSettleMs,
  type StreamChoice,
} from './streams';

export function secondsLeft(startedAt: number, now: number): number {
  const elapsed = Math.min(liveDeadlineMs, Math.max(0, now - startedAt));
  return Math.ceil((liveDeadlineMs - elapsed) / 1000);
}

function ConnectingOverlay(props: { startedAt: number; onStop?: () => void }) {
  const t = useT();
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(timer);
  }, []);
  const elapsed = Math.min(liveDeadlineMs, Math.max(0, now - props.startedAt));
  return (
    <div class="live-overlay" data-testid="live-connecting">
      <span>{`Đang kết nối... ${secondsLeft(props.startedAt, now)}s`}</span>
      <div class="live-progress">
        <div class="live-progress-bar" style={{ width: `${(100 * elapsed) / liveDeadlineMs}%` }} />
      </div>
      {props.onStop && (
        <button type="button" class="button small" onClick={props.onStop}>
          {t('stopConnecting')}
        </button>
      )}
    </div>
  );
}

export function LiveVideo(props: LiveVideoProps) {
  const tileRef = useRef<HTMLDivElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const [width, setWidth] = useState(0);
  const [choice, setChoice] = useState<StreamChoice | null>(null);
  const [phase, setPhase] = useState<LivePhase>('connecting');
  const [startedAt, setStartedAt] = useState(Date.now());
  const [blockedSub, setBlockedSub] = useState(isSubStreamBlocked(props.cameraId));
  const streams = cameraStreams(props.mainAddress, props.subAddress, props.hasSubStream === true);
  const hasSub = streams.sub !== null;

  // The width counts once resizing has settled.
  useEffect(() => {
    const tile = tileRef.current;
    if (!tile) return;
    setWidth(tile.clientWidth);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => setWidth(tile.clientWidth), resizeSettleMs);
    });
    observer.observe(tile);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
    };
  }, []);

  useEffect(() => {
    if (width === 0 || props.hasSubStream === null) return;
    setChoice((current) =>
      chooseStream({ width, current, fullscreen: props.fullscreen === true, hasSub, subBlocked: blockedSub }),
    );
  }, [width, props.fullscreen, hasSub, blockedSub, props.hasSubStream === null]);

  const streamName = choice === 'sub' && streams.sub ? streams.sub : streams.main;
  const playingSub = choice === 'sub' && streams.sub !== null;

  useEffect(() => {
    if (choice === null || streamName === '') return;
    const video = videoRef.current;
    let sawFrame = false;
    let frameTimer: ReturnType<typeof setTimeout> | undefined;
    const giveUpSub = () => {
      blockSubStream(props.cameraId);
      setBlockedSub(true);
    };
    const onFrame = () => {
      sawFrame = true;
      clearTimeout(frameTimer);
      if (video) props.onVideoSize?.({ width: video.videoWidth, height: video.videoHeight });
    };
    video?.addEventListener('loadeddata', onFrame);
    video?.addEventListener('resize', onFrame);
    if (playingSub) frameTimer = setTimeout(() => !sawFrame && giveUpSub(), firstFrameDeadlineMs);
    setStartedAt(Date.now());
    const stop = startLive(
      { cameraId: props.cameraId, cameraType: props.cameraType, streamName },
      {
        onPhase: (next) => {
          if (next === 'failed' && playingSub) {
            giveUpSub();
            return;
          }
          setPhase(next);
          props.onPhase?.(next);
        },
        onStream: (stream) => {
          if (video && video.srcObject !== stream) {
            video.srcObject = stream;
            void video.play().catch(() => undefined);
          }
        },
      },
    );
    return () => {
      clearTimeout(frameTimer);
      video?.removeEventListener('loadeddata', onFrame);
      video?.removeEventListener('resize', onFrame);
      stop();
      if (video) video.srcObject = null;
    };
  }, [props.cameraId, props.cameraType, streamName, choice]);

  const showOverlay = props.showOverlay !== false;
  return (
    <div class="live-tile" ref={tileRef} data-stream={streamName} data-phase={phase}>
      <video ref={videoRef} class="live-video" muted autoplay playsInline />
      {props.children}
      {showOverlay && phase === 'connecting' && <ConnectingOverlay startedAt={startedAt} onStop={props.onStopConnecting} />}
      {showOverlay && phase === 'failed' && (
        <div class="live-overlay live-failed" data-testid="live-failed">
          Không phát được camera
        </div>
      )}
    </div>
  );
}
