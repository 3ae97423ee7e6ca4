// Under the job list: "Log out - <account>" when signed in; signed out,
// "Log in - Support" with the maker's support site.

import { config } from '../core/config';
import { useStore } from '../core/store';
import { languageStore, useT } from '../i18n/language';
import { logIn, logOut, sessionStore, shownAccount } from '../state/session';

export function AccountFooter() {
  const session = useStore(sessionStore);
  const language = useStore(languageStore);
  const t = useT();
  return (
    <div class="account-footer" data-testid="account-footer">
      {session.status === 'signedIn' ? (
        <button type="button" class="link-button" data-testid="logout" onClick={() => void logOut()}>
          {`${t('logout')} - ${shownAccount(session, language)}`}
        </button>
      ) : (
        <>
          <button type="button" class="link-button" data-testid="footer-login" onClick={() => void logIn()}>
            {t('login')}
          </button>
          <span>{' - '}</span>
          <a class="link-button" href={config.pages.support} target="_blank" rel="noopener noreferrer">
            {t('support')}
          </a>
        </>
      )}
    </div>
  );
}
