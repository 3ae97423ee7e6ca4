// One live view: a receive-only peer connection (one video and one audio
// transceiver) signalled either through the streaming server (/api/ws?src=)
// or, for a webcam that the webcam worker captures, through the worker relay
// on the hub (/ws). The whole attempt has a 40 s deadline.

import { config } from '../core/config';
import { randomId } from '../state/station';
import type { LivePhase } from '../core/extension-points';
import { CandidateQueue } from './candidate-queue';

export const liveDeadlineMs = 40000;
export const workerPollMs = 300;
export const workerWaitMs = 15000;

export interface LiveTarget {
  cameraId: string;
  cameraType: string; // "rtsp", "webcam" or "" when unknown
  streamName: string;
}

export interface LiveCallbacks {
  onPhase: (phase: LivePhase) => void;
  onStream: (stream: MediaStream) => void;
}

function socketUrl(path: string): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}${path}`;
}

interface WorkerStatus {
  available: boolean;
  directStreaming: boolean;
  cameraIds: string[];
}

async function workerStatus(): Promise<WorkerStatus | null> {
  try {
    const response = await fetch('/api/internal/webcam-worker/status', { cache: 'no-store' });
    const body = await response.json();
    const data = body?.data ?? body;
    return {
      available: data?.available === true,
      directStreaming: data?.directStreaming !== false,
      cameraIds: Array.isArray(data?.cameraIds) ? data.cameraIds : [],
    };
  } catch {
    return null;
  }
}

type Path = 'relay' | 'server' | 'failed';

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Webcams wait for the worker to list them; a camera of unknown type asks once.
async function choosePath(target: LiveTarget, deadlineAt: number, closed: () => boolean): Promise<Path> {
  if (target.cameraType === 'rtsp') return 'server';
  if (target.cameraType !== 'webcam') {
    const status = await workerStatus();
    return status?.available && status.cameraIds.includes(target.cameraId) ? 'relay' : 'server';
  }
  const giveUpAt = Math.min(deadlineAt, Date.now() + workerWaitMs);
  while (!closed() && Date.now() < giveUpAt) {
    const status = await workerStatus();
    if (status && !status.directStreaming) return 'server';
    if (status?.available && status.cameraIds.includes(target.cameraId)) return 'relay';
    await pause(workerPollMs);
  }
  return 'failed';
}

// Starts the view; the returned function ends it.
export function startLive(target: LiveTarget, callbacks: LiveCallbacks): () => void {
  let closed = false;
  let settled = false;
  let peer: RTCPeerConnection | null = null;
  let socket: WebSocket | null = null;
  let sayGoodbye: (() => void) | null = null;
  const deadlineAt = Date.now() + liveDeadlineMs;

  const fail = () => {
    if (closed || settled) return;
    settled = true;
    cleanUp();
    callbacks.onPhase('failed');
  };
  const deadline = setTimeout(fail, liveDeadlineMs);

  function cleanUp() {
    clearTimeout(deadline);
    sayGoodbye?.();
    sayGoodbye = null;
    if (socket) {
      socket.onclose = null;
      socket.onerror = null;
      socket.close();
    }
    socket = null;
    peer?.close();
    peer = null;
  }

  const connect = async () => {
    callbacks.onPhase('connecting');
    const path = await choosePath(target, deadlineAt, () => closed || settled);
    if (closed || settled) return;
    if (path === 'failed') return fail();
    const relay = path === 'relay';
    const pc = new RTCPeerConnection({ iceServers: relay ? [] : config.stunServers.map((urls) => ({ urls })) });
    peer = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (event) => callbacks.onStream(event.streams[0] ?? new MediaStream([event.track]));
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'connected' && !settled && !closed) {
        settled = true;
        clearTimeout(deadline);
        callbacks.onPhase('playing');
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') {
        if (settled && !closed) {
          settled = false; // a view that played and then broke is a failure too
        }
        fail();
      }
    };
    const remote = new CandidateQueue<string>((candidate) => {
      pc.addIceCandidate({ candidate, sdpMid: '0' }).catch(() => undefined);
    });
    const viewerId = randomId();
    const ws = new WebSocket(relay ? socketUrl('/ws') : socketUrl(`/api/ws?src=${encodeURIComponent(target.streamName)}`));
    socket = ws;
    const send = (type: string, value: unknown) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type, value }));
    };
    if (relay) sayGoodbye = () => send('webcam-live/close', { cameraId: target.cameraId, viewerId });
    ws.onerror = fail;
    ws.onclose = fail;
    pc.onicecandidate = (event) => {
      if (!event.candidate) return;
      if (relay) send('webcam-live/candidate', { cameraId: target.cameraId, viewerId, candidate: event.candidate.candidate });
      else send('webrtc/candidate', event.candidate.candidate);
    };
    ws.onopen = async () => {
      try {
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        if (relay) send('webcam-live/offer', { cameraId: target.cameraId, viewerId, sdp: offer.sdp });
        else send('webrtc/offer', offer.sdp);
      } catch {
        fail();
      }
    };
    ws.onmessage = async (event) => {
      let message: { type?: unknown; value?: unknown };
      try {
        message = JSON.parse(String(event.data));
      } catch {
        return;
      }
      const value = message.value as Record<string, unknown> | string | null;
      try {
        if (relay) {
          if (value === null || typeof value !== 'object' || value.viewerId !== viewerId) return;
          if (message.type === 'webcam-live/answer' && typeof value.sdp === 'string') {
            await pc.setRemoteDescription({ type: 'answer', sdp: value.sdp });
            remote.answerSet();
          } else if (message.type === 'webcam-live/candidate' && typeof value.candidate === 'string') {
            remote.add(value.candidate);
          } else if (message.type === 'webcam-live/error') {
            fail();
          }
        } else if (message.type === 'webrtc/answer' && typeof value === 'string') {
          await pc.setRemoteDescription({ type: 'answer', sdp: value });
          remote.answerSet();
        } else if (message.type === 'webrtc/candidate' && typeof value === 'string') {
          remote.add(value);
        }
      } catch {
        fail();
      }
    };
  };

  void connect();
  return () => {
    if (closed) return;
    closed = true;
    cleanUp();
  };
}
