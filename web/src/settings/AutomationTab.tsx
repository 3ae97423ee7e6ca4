// Where orders come from when a code is scanned: nowhere, a sales platform
// (order-management software) or seller accounts connected directly; and
// what follows from the order (marking it packed, checking its items).
// Credentials are typed blind, never filled in by the browser, and kept only
// until they are sent.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { failureText, type ApiResult } from '../core/api';
import { useT } from '../i18n/language';
import { Modal } from '../ui/Modal';
import { safeUrl } from '../ui/safe-url';
import {
  asMode,
  connectionState,
  connectionStateKeys,
  connectMarketplace,
  connectSalesPlatform,
  credentialLabelKey,
  disconnectSalesPlatform,
  disconnectSeller,
  isSecretField,
  matchesSearch,
  offeredPlatforms,
  platformStatusKey,
  saveOrderSource,
  savesOnChoice,
  type ConnectionState,
  type MarketplacePlatform,
  type OrderSourceMode,
  type SalesPlatform,
} from './platforms';
import { isStoreOrigin, normaliseStoreUrl, type AppSettings } from './settings-rules';
import type { PlatformLists } from './use-platforms';
import type { SettingsData } from './use-settings';

// The program's message of a successful connection, or ours.
function readyMessage(result: ApiResult<Record<string, unknown> | null>, fallback: string): string {
  const message = result.ok ? result.data?.message : null;
  return typeof message === 'string' && message.trim() !== '' ? message : fallback;
}

function CredentialField(props: { field: string; value: string; onInput: (value: string) => void }) {
  const t = useT();
  const key = credentialLabelKey(props.field);
  return (
    <label class="field">
      <span>{key ? t(key) : props.field}</span>
      <input
        class="input"
        type={isSecretField(props.field) ? 'password' : 'text'}
        autocomplete="off"
        spellcheck={false}
        value={props.value}
        data-testid={`credential-${props.field}`}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

// The platform's own site and its documentation, when they are web addresses.
function PlatformLinks(props: { platform: SalesPlatform }) {
  const t = useT();
  const website = safeUrl(props.platform.websiteUrl);
  const docs = safeUrl(props.platform.docsUrl);
  if (!website && !docs) return null;
  return (
    <span class="row gap small" data-testid="platform-links">
      {website && (
        <a href={website} target="_blank" rel="noopener noreferrer">
          {props.platform.name || props.platform.slug}
        </a>
      )}
      {docs && (
        <a href={docs} target="_blank" rel="noopener noreferrer">
          {t('readMore')}
        </a>
      )}
    </span>
  );
}

function SalesPlatformSection(props: { lists: PlatformLists; onMode: (mode: OrderSourceMode) => void }) {
  const t = useT();
  const sales = props.lists.sales;
  const platforms = offeredPlatforms(sales?.items ?? []);
  const current = sales?.currentConnection ?? null;
  const [query, setQuery] = useState('');
  const [slug, setSlug] = useState(() => (current && platforms.some((p) => p.slug === current.platformSlug) ? current.platformSlug : platforms[0]?.slug ?? ''));
  const [values, setValues] = useState<Record<string, string>>({});
  const [edited, setEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const platform = platforms.find((p) => p.slug === slug);
  const connection = current && current.platformSlug === slug ? current : null;
  const state: ConnectionState = edited || !connection ? 'notConnected' : connectionState(connection.status);

  const choose = (next: SalesPlatform) => {
    setSlug(next.slug);
    setValues({});
    setEdited(false);
  };

  const connect = async () => {
    if (!platform || !sales) return;
    const credentials: Record<string, string> = {};
    for (const field of platform.fields) credentials[field] = (values[field] ?? '').trim();
    if (platform.fields.some((field) => credentials[field] === '')) return notify.error(t('credentialRequired'));
    setBusy(true);
    const result = await connectSalesPlatform(platform.slug, credentials);
    setBusy(false);
    if (!result.ok) return notify.error(failureText(result, t('connectionSaveFailed')));
    const connectionId = typeof result.data?.connectionId === 'string' ? result.data.connectionId : '';
    props.lists.setSales({
      ...sales,
      currentConnection: { connectionId, platformSlug: platform.slug, status: 'connected', lastValidationError: '' },
      orderSourceMode: 'oms',
    });
    setValues({});
    setEdited(false);
    props.onMode('oms');
    notify.success(readyMessage(result, t('connectionReadyMessage')));
  };

  const disconnect = async () => {
    if (!sales) return;
    setBusy(true);
    const result = await disconnectSalesPlatform();
    setBusy(false);
    if (!result.ok) return notify.error(failureText(result, t('connectionSaveFailed')));
    const mode = asMode(result.data?.mode);
    props.lists.setSales({ ...sales, currentConnection: null, orderSourceMode: mode });
    props.onMode(mode);
  };

  if (sales === null) {
    return props.lists.salesFailed !== null ? <p class="error-text">{props.lists.salesFailed}</p> : <p class="muted">{t('loadingSalesPlatforms')}</p>;
  }
  const shown = platforms.filter((p) => matchesSearch([p.name, p.slug, ...p.countries], query));
  return (
    <div class="platform-section" data-testid="sales-platforms">
      <input class="input" placeholder={t('searchSalesPlatform')} aria-label={t('chooseSalesPlatform')} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      {platforms.length === 0 && <p class="muted">{t('noSalesPlatforms')}</p>}
      <ul class="choice-list">
        {shown.map((p) => (
          <li key={p.slug} class={p.slug === slug ? 'choice selected' : 'choice'}>
            <button type="button" class="choice-main" data-testid="sales-platform" onClick={() => choose(p)}>
              <span>{p.name || p.slug}</span>
              <span class="muted small">{t(platformStatusKey(p.status))}</span>
            </button>
          </li>
        ))}
      </ul>
      {platform && (
        <div class="platform-panel" data-testid="platform-panel">
          <div class="row gap">
            <strong>{platform.name || platform.slug}</strong>
            <span class={`badge-soft small state-${state}`} data-testid="platform-state">
              {t(connectionStateKeys[state])}
            </span>
            <span class="spacer" />
            {connection && (
              <button type="button" class="button small" disabled={busy} data-testid="platform-disconnect" onClick={() => void disconnect()}>
                {t('disconnect')}
              </button>
            )}
          </div>
          {connection?.lastValidationError && <p class="error-text small">{connection.lastValidationError}</p>}
          <PlatformLinks platform={platform} />
          {platform.status !== 'supported' ? (
            <p class="muted" data-testid="platform-unsupported">
              {t('salesPlatformUnsupportedHint')}
            </p>
          ) : (
            state !== 'connected' && (
              <>
                {platform.fields.map((field) => (
                  <CredentialField
                    key={field}
                    field={field}
                    value={values[field] ?? ''}
                    onInput={(value) => {
                      setValues({ ...values, [field]: value });
                      setEdited(true);
                    }}
                  />
                ))}
                <div class="modal-actions">
                  <button type="button" class="button primary" disabled={busy} data-testid="test-and-connect" onClick={() => void connect()}>
                    {busy ? t('connectionValidationPending') : t('testAndConnect')}
                  </button>
                </div>
              </>
            )
          )}
        </div>
      )}
    </div>
  );
}

function WooCommerceForm(props: { onBack: () => void; onConnected: (message: string) => void }) {
  const t = useT();
  const [storeUrl, setStoreUrl] = useState('');
  const [consumerKey, setConsumerKey] = useState('');
  const [consumerSecret, setConsumerSecret] = useState('');
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);
  const connect = async () => {
    const credentials = { storeUrl: normaliseStoreUrl(storeUrl), consumerKey: consumerKey.trim(), consumerSecret: consumerSecret.trim() };
    setStoreUrl(credentials.storeUrl);
    if (Object.values(credentials).some((value) => value === '')) return setProblem(t('credentialRequired'));
    if (!isStoreOrigin(credentials.storeUrl)) return setProblem(t('storeUrlInvalid'));
    setProblem('');
    setBusy(true);
    const result = await connectMarketplace('woocommerce', credentials);
    setBusy(false);
    if (!result.ok) return setProblem(failureText(result, t('connectionSaveFailed')));
    props.onConnected(readyMessage(result, t('connectionReadyMessage')));
  };
  return (
    <div data-testid="woocommerce-form">
      <label class="field">
        <span>{t('storeUrl')}</span>
        <input
          class="input"
          type="url"
          autocomplete="off"
          spellcheck={false}
          placeholder="https://shop.example.com"
          value={storeUrl}
          data-testid="woo-store-url"
          onInput={(e) => setStoreUrl((e.currentTarget as HTMLInputElement).value)}
          onBlur={() => setStoreUrl(normaliseStoreUrl(storeUrl))}
        />
      </label>
      <CredentialField field="consumerKey" value={consumerKey} onInput={setConsumerKey} />
      <CredentialField field="consumerSecret" value={consumerSecret} onInput={setConsumerSecret} />
      {problem && (
        <p class="field-error" data-testid="woo-problem">
          {problem}
        </p>
      )}
      <div class="modal-actions">
        <button type="button" class="button" onClick={props.onBack}>
          {t('back')}
        </button>
        <button type="button" class="button primary" disabled={busy} data-testid="woo-connect" onClick={() => void connect()}>
          {busy ? t('connectionValidationPending') : t('testAndConnect')}
        </button>
      </div>
    </div>
  );
}

function MarketplaceDialog(props: { marketplaces: MarketplacePlatform[]; onClose: () => void; onConnected: (message: string) => void }) {
  const t = useT();
  const [query, setQuery] = useState('');
  const [woo, setWoo] = useState(false);
  const shown = props.marketplaces.filter((m) => matchesSearch([m.name, m.slug, m.authType, ...m.tags, ...m.regions], query));
  const choose = (platform: MarketplacePlatform) => {
    if (platform.slug === 'woocommerce' && platform.status === 'supported') setWoo(true);
    else notify.info(t('comingSoon'));
  };
  return (
    <Modal
      title={woo ? t('woocommerceIntegrationTitle') : t('marketplaceIntegrationTitle', { count: props.marketplaces.length })}
      onClose={props.onClose}
      label={t('newIntegration')}
    >
      {woo ? (
        <WooCommerceForm onBack={() => setWoo(false)} onConnected={props.onConnected} />
      ) : (
        <>
          <input class="input" placeholder={t('searchMarketplacePlatform')} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
          {shown.length === 0 && <p class="muted">{t('noMarketplacePlatforms')}</p>}
          <ul class="choice-list">
            {shown.map((platform) => {
              const logo = safeUrl(platform.logoUrl);
              return (
                <li key={platform.slug} class="choice">
                  <button type="button" class="choice-main row gap" data-testid="marketplace" onClick={() => choose(platform)}>
                    {logo ? <img class="platform-logo" src={logo} alt="" referrerpolicy="no-referrer" /> : <span class="platform-logo placeholder" />}
                    <span>{platform.name || platform.slug}</span>
                    <span class="muted small">{t(platformStatusKey(platform.status))}</span>
                    {platform.beta && <span class="badge-soft small">Beta</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </Modal>
  );
}

function SellerAccounts(props: { lists: PlatformLists; onMode: (mode: OrderSourceMode) => void }) {
  const t = useT();
  const { sellers, marketplaces } = props.lists;
  const [picking, setPicking] = useState(false);
  const disconnect = async (connectionId: string) => {
    const result = await disconnectSeller(connectionId);
    if (!result.ok) return notify.error(failureText(result, t('connectionSaveFailed')));
    await props.lists.reloadSellers();
  };
  return (
    <div class="platform-section" data-testid="seller-accounts">
      <strong>{t('sellerAccounts')}</strong>
      <p class="muted small">{t('multipleSellerAccountsDescription')}</p>
      {sellers === null ? (
        props.lists.sellersFailed !== null ? <p class="error-text">{props.lists.sellersFailed}</p> : <p class="muted">{t('loadingSalesPlatforms')}</p>
      ) : sellers.length === 0 ? (
        <p class="muted">{t('noMarketplaceConnections')}</p>
      ) : (
        <ul class="choice-list">
          {sellers.map((seller) => {
            const state = connectionState(seller.status);
            return (
              <li key={seller.connectionId} class="choice seller" data-testid="seller-connection">
                <span class="choice-main">
                  <span>{`${seller.platformName} · ${seller.sellerDisplayName || seller.platformSlug}`}</span>
                  {seller.lastValidationError !== '' && <span class="error-text small">{seller.lastValidationError}</span>}
                </span>
                <span class={`badge-soft small state-${state}`}>{t(connectionStateKeys[state])}</span>
                <button type="button" class="button small" data-testid="seller-disconnect" onClick={() => void disconnect(seller.connectionId)}>
                  {t('disconnect')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <button type="button" class="button small" data-testid="new-integration" onClick={() => setPicking(true)}>
        {t('newIntegration')}
      </button>
      {picking && (
        <MarketplaceDialog
          marketplaces={marketplaces ?? []}
          onClose={() => setPicking(false)}
          onConnected={(message) => {
            setPicking(false);
            props.onMode('direct');
            void props.lists.reloadSellers();
            notify.success(message);
          }}
        />
      )}
    </div>
  );
}

export function AutomationTab(props: { settings: AppSettings; data: SettingsData; lists: PlatformLists }) {
  const t = useT();
  const { settings, lists } = props;
  const sales = lists.sales;
  const [mode, setMode] = useState<OrderSourceMode>(sales?.orderSourceMode ?? 'off');
  useEffect(() => {
    if (sales) setMode(sales.orderSourceMode);
  }, [sales?.orderSourceMode]);

  const choose = async (next: OrderSourceMode) => {
    const before = mode;
    setMode(next);
    if (!savesOnChoice(next, sales?.currentConnection ?? null)) return;
    const result = await saveOrderSource(next);
    if (!result.ok) {
      setMode(before);
      return notify.error(failureText(result, t('settingsSaveFailed')));
    }
    const saved = asMode(result.data?.mode ?? next);
    setMode(saved);
    if (sales) lists.setSales({ ...sales, orderSourceMode: saved });
    notify.success(t('settingsSaved'));
  };

  const connected = sales?.items.find((p) => p.slug === sales.currentConnection?.platformSlug);
  const canMarkPacked = mode === 'oms' && connected?.supportsPackStateUpdate === true;
  const matchFields = settings.itemMatchFields.length > 0 ? settings.itemMatchFields : ['sku', 'barcode', 'serial'];
  const modes: { mode: OrderSourceMode; label: 'orderSourceOff' | 'orderSourceSalesPlatform' | 'orderSourceDirectConnection'; description: 'orderSourceOffDescription' | 'orderSourceOmsDescription' | 'orderSourceDirectDescription' }[] = [
    { mode: 'off', label: 'orderSourceOff', description: 'orderSourceOffDescription' },
    { mode: 'oms', label: 'orderSourceSalesPlatform', description: 'orderSourceOmsDescription' },
    { mode: 'direct', label: 'orderSourceDirectConnection', description: 'orderSourceDirectDescription' },
  ];
  return (
    <div class="settings-tab" data-testid="automation-tab">
      <p>
        <strong>{t('automationFeatureIntro')}</strong>
        <span class="muted small">{` ${t('automationFeatureIntroDescription')}`}</span>
      </p>
      <div class="field">
        <span>{t('orderSourceConnection')}</span>
        {modes.map((choice) => (
          <label key={choice.mode} class="switch-row">
            <input type="radio" name="orderSource" checked={mode === choice.mode} data-testid={`order-source-${choice.mode}`} onChange={() => void choose(choice.mode)} />
            <span>
              <span>{t(choice.label)}</span>
              <span class="muted small">{` ${t(choice.description)}`}</span>
            </span>
          </label>
        ))}
      </div>
      {mode === 'oms' && <SalesPlatformSection lists={lists} onMode={setMode} />}
      {mode === 'direct' && <SellerAccounts lists={lists} onMode={setMode} />}
      <label class="switch-row field">
        <input
          type="checkbox"
          checked={settings.autoMarkOrderPacked}
          disabled={!canMarkPacked}
          data-testid="auto-mark-packed"
          onChange={(e) => void props.data.save({ autoMarkOrderPacked: (e.currentTarget as HTMLInputElement).checked })}
        />
        <span>
          <span>{t('autoMarkOrderPacked')}</span>
          <span class="muted small">{` ${canMarkPacked ? t('autoMarkOrderPackedDescription') : t('autoMarkOrderPackedUnsupported')}`}</span>
        </span>
      </label>
      <div class="field">
        <label class="switch-row">
          <input type="checkbox" checked={settings.enableItemChecking} disabled data-testid="item-checking" />
          <span>
            <span>{t('itemCheckingSection')}</span>
            <span class="muted small">{` ${t('itemCheckingDescription')}`}</span>
          </span>
        </label>
        {settings.enableItemChecking && (
          <span class="small" data-testid="item-match-fields">
            {`${t('itemMatchFields')}: ${matchFields.join(', ')}`}
          </span>
        )}
      </div>
    </div>
  );
}
