// The webcams of this computer: those not added yet first; added and busy
// ones cannot be added; the program's note about webcams below.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { failureText } from '../core/api';
import { useT } from '../i18n/language';
import { safeImageUrl } from '../ui/safe-url';
import { addWebcam, listWebcams } from './camera-actions';
import { webcamsInOrder, type WebcamEntry } from './camera-rules';

export function WebcamTab(props: { onAdded: () => void }) {
  const t = useT();
  const [webcams, setWebcams] = useState<WebcamEntry[] | null>(null);
  const [message, setMessage] = useState('');
  const [failed, setFailed] = useState<string | null>(null);
  const [noteOpen, setNoteOpen] = useState(false);
  const [adding, setAdding] = useState('');
  useEffect(() => {
    void listWebcams().then((result) => {
      if (!result.ok) {
        setFailed(failureText(result, t('webcamLoadFailed')));
        setWebcams([]);
        return;
      }
      setWebcams(webcamsInOrder(result.data.webcams));
      setMessage(result.data.message);
    });
  }, []);
  const add = async (webcam: WebcamEntry) => {
    setAdding(webcam.value);
    const result = await addWebcam(webcam);
    setAdding('');
    if (!result.ok) return notify.error(failureText(result, t('cameraSaveFailed')));
    notify.success(t('cameraSaved'));
    props.onAdded();
  };
  return (
    <div data-testid="webcam-tab">
      {webcams === null && <p class="muted">{t('loadingWebcams')}</p>}
      {failed !== null && <p class="error-text">{failed}</p>}
      {webcams !== null && webcams.length === 0 && failed === null && <p class="muted">{t('noWebcams')}</p>}
      <ul class="choice-list">
        {(webcams ?? []).map((webcam) => {
          const image = safeImageUrl(webcam.thumbnailUrl);
          return (
            <li key={webcam.value} class="choice webcam-entry" data-testid="webcam-entry">
              {image ? <img class="webcam-thumb" src={image} alt="" /> : <span class="webcam-thumb placeholder" />}
              <span class="choice-main">{webcam.name || webcam.value}</span>
              {webcam.exists ? (
                <span class="badge-soft small">{t('webcamAdded')}</span>
              ) : webcam.isBusy ? (
                <span class="badge-soft small">{t('webcamBusy')}</span>
              ) : (
                <button type="button" class="button small primary" disabled={adding !== ''} data-testid="add-webcam" onClick={() => void add(webcam)}>
                  {t('addCamera')}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {message !== '' && (
        <div class="note small">
          <span class={noteOpen ? 'clamped open' : 'clamped'}>{message}</span>
          <button type="button" class="link-button small" onClick={() => setNoteOpen(!noteOpen)}>
            {noteOpen ? t('collapse') : t('readMore')}
          </button>
        </div>
      )}
    </div>
  );
}
