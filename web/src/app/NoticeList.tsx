import { useStore } from '../core/store';
import { dismissNotice, noticesStore } from '../core/notices';

export function Notices() {
  const notices = useStore(noticesStore);
  return (
    <div class="notices" role="status" aria-live="polite">
      {notices.map((notice) => (
        <div key={notice.id} class={`notice notice-${notice.kind}`} data-testid="notice" onClick={() => dismissNotice(notice.key)}>
          {notice.text}
          {notice.detail !== '' && (
            <span class="notice-detail" data-testid="notice-detail">
              {notice.detail}
            </span>
          )}
        </div>
      ))}
    </div>
  );
}
