// Whether the Kivandor program on this computer answers the page. The hub's
// connection is the page's sign of life, but a connection that drops and
// opens again at the next try is no outage: the page says the program is
// unreachable only when a try to reconnect has failed too and a light
// request then gets no reply at all. From then on until the hub is open
// again the page shows a banner and its running times stand still.

import { api } from '../core/api';
import { Store } from '../core/store';
import { hub, type HubConnectionChange } from '../hub/hub-client';
import { holdSecondTicks } from '../ui/ticker';

export type LinkEvent = HubConnectionChange | 'probeAnswered' | 'probeFailed';

export interface LinkState {
  hubOpen: boolean;
  probing: boolean;
  unreachable: boolean;
}

export const initialLinkState: LinkState = { hubOpen: false, probing: false, unreachable: false };

// The state after an event, and whether the light request is to be sent now.
export function nextLinkState(state: LinkState, event: LinkEvent): { state: LinkState; probe: boolean } {
  switch (event) {
    case 'opened':
    case 'reopened':
      return { state: { ...state, hubOpen: true, unreachable: false }, probe: false };
    case 'lost':
      // The hub tries again in a moment; only a failed try is news.
      return { state: { ...state, hubOpen: false }, probe: false };
    case 'attemptFailed': {
      const probe = !state.unreachable && !state.probing;
      return { state: { ...state, hubOpen: false, probing: state.probing || probe }, probe };
    }
    case 'probeFailed':
      // A reply that comes after the hub is back again says nothing.
      return { state: { ...state, probing: false, unreachable: !state.hubOpen }, probe: false };
    case 'probeAnswered':
      // The program answers: the trouble is the hub's alone.
      return { state: { ...state, probing: false, unreachable: false }, probe: false };
  }
}

export const programUnreachableStore = new Store<boolean>(false);

// A request the program answers at once, on its own; longer than this
// without a reply counts as none.
const probeDeadlineMs = 5000;

async function probeProgram(): Promise<LinkEvent> {
  const reply = await api.get('/api/version?local=true', { noCache: true, signal: AbortSignal.timeout(probeDeadlineMs) });
  return reply.status === 0 ? 'probeFailed' : 'probeAnswered';
}

let watching = false;

export function watchProgramLink(): void {
  if (watching) return;
  watching = true;
  let state = initialLinkState;
  const apply = (event: LinkEvent) => {
    const next = nextLinkState(state, event);
    state = next.state;
    programUnreachableStore.set(state.unreachable);
    if (next.probe) void probeProgram().then(apply);
  };
  hub.onConnectionChange(apply);
  programUnreachableStore.subscribe(holdSecondTicks);
}
