import { useEffect, useState } from 'preact/hooks';
import { api, withQuery } from '../core/api';

export type ScannerState = { kind: 'none' } | { kind: 'ready' } | { kind: 'connecting' } | { kind: 'error'; error: string };

export const scannerPollMs = 2000;

// The state of the station's scanner, asked every 2 s while it is shown.
export function useScannerStatus(device: string): ScannerState {
  const [state, setState] = useState<ScannerState>(device === '' ? { kind: 'none' } : { kind: 'connecting' });
  useEffect(() => {
    if (device === '') {
      setState({ kind: 'none' });
      return;
    }
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const result = await api.get<{ connected?: unknown; error?: unknown }>(withQuery('/api/barcode/status', { device }));
      if (stopped) return;
      if (result.ok && result.data?.connected === true) setState({ kind: 'ready' });
      else if (result.ok && typeof result.data?.error === 'string' && result.data.error !== '') {
        setState({ kind: 'error', error: result.data.error });
      } else setState({ kind: 'connecting' });
      timer = setTimeout(ask, scannerPollMs);
    };
    void ask();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [device]);
  return state;
}
