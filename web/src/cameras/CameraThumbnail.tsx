import { useEffect } from 'preact/hooks';
import { fetchThumbnail, sourceBadge, thumbnailsStore } from './thumbnails';
import type { CameraThumbnailProps } from '../core/extension-points';
import { useSelected } from '../core/store';
import { useT } from '../i18n/language';

export function CameraThumbnail(props: CameraThumbnailProps) {
  const t = useT();
  const thumbnail = useSelected(thumbnailsStore, (all) => all.get(props.cameraId));
  useEffect(() => {
    if (props.cameraId !== '') void fetchThumbnail(props.cameraId);
  }, [props.cameraId]);
  if (props.cameraId === '') return null;
  const badge = thumbnail ? sourceBadge(thumbnail.source) : null;
  return (
    <div class="thumbnail">
      {thumbnail?.url ? <img src={thumbnail.url} alt="" /> : thumbnail && <span class="muted">{t('noPreview')}</span>}
      {badge !== null && (
        <span class="badge" data-testid="thumbnail-source">
          {badge === 'offline' ? t('offline') : badge === 'unknown' ? t('unknown') : badge}
        </span>
      )}
    </div>
  );
}
