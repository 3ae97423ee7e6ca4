import { useStore } from '../core/store';
import { ConfirmHost } from '../ui/confirm';
import { SignInDialog, ToolsDialog } from './EntryDialogs';
import { Notices } from './NoticeList';
import { sessionStore } from '../state/session';
import { Shell } from './Shell';
import { toolsCheckStore } from './tools-check';
import { UnreachableBanner } from './UnreachableBanner';

export function App() {
  const tools = useStore(toolsCheckStore);
  const session = useStore(sessionStore);
  return (
    <>
      <UnreachableBanner />
      {tools.phase === 'ok' && <Shell />}
      {tools.phase !== 'ok' ? <ToolsDialog /> : session.status === 'signedOut' && <SignInDialog />}
      <ConfirmHost />
      <Notices />
    </>
  );
}
