// Across the top of the page while the program on this computer does not
// answer (program-link.ts decides when).

import { useStore } from '../core/store';
import { useT } from '../i18n/language';
import { programUnreachableStore } from './program-link';

export function UnreachableBanner() {
  const t = useT();
  const unreachable = useStore(programUnreachableStore);
  if (!unreachable) return null;
  return (
    <div class="unreachable-banner" role="alert" data-testid="unreachable-banner">
      {t('programUnreachable')}
    </div>
  );
}
