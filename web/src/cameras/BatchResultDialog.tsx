// What a batch of scanned cameras came to: how many of how many were added,
// successes first, then errors, then the cameras that could not be reached.

import { useT } from '../i18n/language';
import { Modal } from '../ui/Modal';
import { orderBatchResults, type BatchResult } from './camera-rules';

export function BatchResultDialog(props: { results: BatchResult[]; scanOrder: string[]; onClose: () => void }) {
  const t = useT();
  const ordered = orderBatchResults(props.results, props.scanOrder);
  const success = props.results.filter((result) => result.status === 'success').length;
  return (
    <Modal title={t('cameraBatchResultTitle')} onClose={props.onClose} label={t('cameraBatchResultTitle')}>
      <p data-testid="batch-summary">{t('cameraBatchResultSummary', { success, total: props.results.length })}</p>
      <ul class="choice-list">
        {ordered.map((result) => (
          <li key={result.ip} class="batch-result" data-testid="batch-result" data-status={result.status}>
            <strong>{result.ip}</strong>
            <span class={result.status === 'success' ? 'colour-green' : 'colour-red'}>
              {result.status === 'success' ? t('cameraBatchAdded') : t('cameraBatchFailed')}
            </span>
            {result.message !== '' && <span class="muted small">{result.message}</span>}
          </li>
        ))}
      </ul>
      <div class="modal-actions">
        <button type="button" class="button primary" onClick={props.onClose}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}
