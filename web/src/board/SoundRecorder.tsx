// Records a custom sound from the microphone (at most 5 s) and saves it on
// the program under a sound's identifier, as WAV when the browser can decode
// the recording.

import { useEffect, useRef, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { useT } from '../i18n/language';
import { Modal } from '../ui/Modal';
import { encodeWav, formatClock, maxRecordingSeconds, shownDuration } from './wav';

const tickMs = 200;
const preferredType = 'audio/webm;codecs=opus';

async function asUpload(recording: Blob, now: number): Promise<{ blob: Blob; name: string }> {
  try {
    const context = new AudioContext();
    const decoded = await context.decodeAudioData(await recording.arrayBuffer());
    void context.close();
    const channels = Array.from({ length: decoded.numberOfChannels }, (_, i) => decoded.getChannelData(i));
    return { blob: new Blob([encodeWav(channels, decoded.sampleRate)], { type: 'audio/wav' }), name: `recording-${now}.wav` };
  } catch {
    return { blob: recording, name: `recording-${now}.webm` };
  }
}

export function SoundRecorder(props: { soundId: string; onClose: () => void; onSaved: (soundId: string) => void }) {
  const t = useT();
  const [state, setState] = useState<'idle' | 'recording' | 'done'>('idle');
  const [elapsed, setElapsed] = useState(0);
  const [recording, setRecording] = useState<Blob | null>(null);
  const [saving, setSaving] = useState(false);
  const recorder = useRef<MediaRecorder | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const playback = recording ? URL.createObjectURL(recording) : null;
  useEffect(() => () => playback && URL.revokeObjectURL(playback), [playback]);
  useEffect(() => () => clearInterval(timer.current), []);

  const stop = () => {
    clearInterval(timer.current);
    if (recorder.current?.state === 'recording') recorder.current.stop();
  };

  const start = async () => {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (error) {
      notify.error(String((error as Error)?.message ?? error));
      return;
    }
    const options = MediaRecorder.isTypeSupported?.(preferredType) ? { mimeType: preferredType } : undefined;
    const media = new MediaRecorder(stream, options);
    const chunks: Blob[] = [];
    media.ondataavailable = (event) => chunks.push(event.data);
    media.onstop = () => {
      stream.getTracks().forEach((track) => track.stop());
      setRecording(new Blob(chunks, { type: media.mimeType }));
      setState('done');
    };
    recorder.current = media;
    const began = Date.now();
    setElapsed(0);
    setState('recording');
    media.start();
    timer.current = setInterval(() => {
      const ms = Date.now() - began;
      setElapsed(ms);
      if (ms >= maxRecordingSeconds * 1000) stop();
    }, tickMs);
  };

  const save = async () => {
    if (!recording) return;
    setSaving(true);
    const upload = await asUpload(recording, Date.now());
    const form = new FormData();
    form.append('id', props.soundId);
    form.append('file', upload.blob, upload.name);
    try {
      const response = await fetch('/api/sound/save', { method: 'POST', body: form });
      const body = await response.json().catch(() => null);
      if (!response.ok || body?.code !== 'SUCCESS') {
        notify.error(typeof body?.message === 'string' && body.message !== '' ? body.message : `Sound save failed: ${response.status}`);
        return;
      }
      props.onSaved(props.soundId);
    } catch {
      notify.error('Sound save failed: 0');
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal title={t('recordSoundTitle')} onClose={props.onClose}>
      <p class="modal-text">
        {`${t('recordSoundReplacementPrefix')} `}
        <strong>{t('recordSoundReplacementStrong')}</strong>
        {` (${props.soundId})`}
      </p>
      <p>
        {state === 'recording' ? `${t('recordingCustomSound')} ` : `${t('duration')}: `}
        {state === 'done'
          ? formatClock(shownDuration(elapsed))
          : `${formatClock(elapsed / 1000)} / ${formatClock(maxRecordingSeconds)}`}
      </p>
      {playback && state === 'done' && <audio controls src={playback} />}
      <div class="modal-actions">
        {state === 'recording' ? (
          <button type="button" class="button danger" onClick={stop}>
            {t('stopRecording')}
          </button>
        ) : (
          <button type="button" class="button" onClick={() => void start()}>
            {state === 'done' ? t('recordAgain') : t('startAudioRecording')}
          </button>
        )}
        <button type="button" class="button primary" disabled={state !== 'done' || saving} onClick={() => void save()}>
          {saving ? t('saving') : t('save')}
        </button>
      </div>
    </Modal>
  );
}
