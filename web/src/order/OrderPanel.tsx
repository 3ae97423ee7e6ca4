// The order of the last scanned code, at the top of the side panel: its
// state while it is looked up, then the order with its notes or comments
// and its items. Everything the order brings is shown as text; its links and
// pictures only when they are http(s).

import { useState } from 'preact/hooks';
import { isDraft } from '../state/station';
import { boardStore } from '../state/station-store';
import { config } from '../core/config';
import { useSelected, useStore } from '../core/store';
import type { Language, TextKey } from '../i18n/catalogue';
import { languageStore, useT } from '../i18n/language';
import { CopyButton } from '../ui/CopyButton';
import { Icon } from '../ui/Icon';
import { safeUrl } from '../ui/safe-url';
import { formatPrice, orderStatusColour, orderStatusLabel } from './order-format';
import { OrderNotes } from './OrderNotes';
import { orderStore, setStationFilter, stationFilterStore, type OrderState } from './order-store';
import { isFollowed, toggleStation } from './station-filter';

type Order = Record<string, unknown>;

const text = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

function StationFilter(props: { stations: { id: string; name: string }[] }) {
  const t = useT();
  const filter = useStore(stationFilterStore);
  const [open, setOpen] = useState(false);
  const ids = props.stations.map((station) => station.id);
  return (
    <span class="menu-anchor">
      <button type="button" class="icon-button small" title={t('filterLocationsTitle')} aria-label={t('filterLocationsTitle')} data-testid="station-filter" onClick={() => setOpen(!open)}>
        <Icon name={filter === null ? 'filter' : 'filter-on'} />
      </button>
      {open && (
        <div class="menu filter-menu" role="dialog" aria-label={t('filterLocationsTitle')} data-testid="station-filter-menu">
          <strong class="small">{t('filterLocationsTitle')}</strong>
          {props.stations.map((station) => (
            <label key={station.id} class="switch-row small">
              <input
                type="checkbox"
                checked={isFollowed(filter, station.id)}
                onChange={() => setStationFilter(toggleStation(stationFilterStore.get(), ids, station.id))}
              />
              <span>{station.name || station.id}</span>
            </label>
          ))}
          <button type="button" class="link-button small" onClick={() => setStationFilter(null)}>
            {t('resetFilter')}
          </button>
        </div>
      )}
    </span>
  );
}

// The panel without an order: idle, looking up, not found or an error by reason.
function stateTexts(state: OrderState): { title: TextKey; hint: TextKey | null; values?: Record<string, string> } {
  const code = state.scanCode;
  switch (state.status) {
    case 'loading':
      return code !== '' ? { title: 'orderLoading', hint: 'orderLoadingWithCode', values: { code } } : { title: 'orderLoading', hint: 'orderLoadingHint' };
    case 'not_found':
      return code !== '' ? { title: 'orderNotFound', hint: 'orderNotFoundWithCode', values: { code } } : { title: 'orderNotFound', hint: 'orderNotFoundHint' };
    case 'error':
      switch (state.errorReason) {
        case 'order_source_off':
          return { title: 'orderLookupSourceOff', hint: 'orderLookupSourceOffHint' };
        case 'not_connected':
        case 'auth_missing':
          return { title: 'orderAuthMissing', hint: 'orderAuthMissingHint' };
        case 'unsupported':
          return { title: 'orderSourceUnsupported', hint: 'orderSourceUnsupportedHint' };
        default:
          return { title: 'orderLookupError', hint: 'orderLookupErrorHint' };
      }
    default:
      return { title: 'orderIdle', hint: 'orderIdleHint' };
  }
}

function OrderState(props: { state: OrderState }) {
  const t = useT();
  const texts = stateTexts(props.state);
  return (
    <div class="order-state" data-testid="order-state" data-status={props.state.status}>
      <strong data-testid="order-state-title">{t(texts.title)}</strong>
      {texts.hint && <span class="muted small" data-testid="order-state-hint">{t(texts.hint, texts.values)}</span>}
    </div>
  );
}

function packagesOf(order: Order): Record<string, unknown>[] {
  return Array.isArray(order.packageList)
    ? order.packageList.filter((p): p is Record<string, unknown> => p !== null && typeof p === 'object')
    : [];
}

function StatusLine(props: { order: Order; language: Language }) {
  const t = useT();
  const { order, language } = props;
  const colour = orderStatusColour(order.orderStatus, order.orderStatusColor);
  const logistics = packagesOf(order)
    .map((p) => p.logisticsStatus)
    .filter((s) => typeof s === 'string' && s !== '');
  return (
    <div class="order-line">
      <span class="muted small">{t('orderStatus')}</span>
      <span class="order-status" data-testid="order-status" style={colour ? { color: colour } : undefined}>
        {orderStatusLabel(order.orderStatus, language).toLocaleUpperCase(language)}
      </span>
      {logistics.map((status, index) => (
        <span key={index} class="badge-soft small" data-testid="order-logistics">
          {orderStatusLabel(status, language)}
        </span>
      ))}
    </div>
  );
}

function OrderItems(props: { order: Order; language: Language }) {
  const t = useT();
  const items = Array.isArray(props.order.itemList)
    ? props.order.itemList.filter((i): i is Record<string, unknown> => i !== null && typeof i === 'object')
    : [];
  if (items.length === 0) return <p class="muted small">{t('orderItemsEmpty')}</p>;
  return (
    <ul class="order-items">
      {items.map((item, index) => {
        const model = text(item.modelName) || text(item.name);
        const title = text(item.itemName) || model;
        const sku = text(item.modelSku) || text(item.sku);
        const quantityValue = item.modelQuantityPurchased ?? item.quantity;
        const quantity = typeof quantityValue === 'number' ? quantityValue : Number(text(quantityValue)) || 0;
        const image = safeUrl(item.imageUrl);
        const price = formatPrice(item.modelDiscountedPrice, props.language);
        return (
          <li key={text(item.id) || index} class="order-item" data-testid="order-item">
            {image ? <img class="order-item-image" src={image} alt="" referrerpolicy="no-referrer" /> : <span class="order-item-image placeholder" />}
            <div class="order-item-body">
              <span class="order-item-name">{title}</span>
              {model !== '' && model !== title && <span class="muted small">{model}</span>}
              {price !== '' && <span class="small">{price}</span>}
              {sku !== '' && (
                <span class="small">
                  {`SKU: ${sku}`}
                  <CopyButton text={sku} />
                </span>
              )}
            </div>
            <span class={quantity >= 2 ? 'order-quantity many' : 'order-quantity'} data-testid="order-quantity">{`x${quantity}`}</span>
          </li>
        );
      })}
    </ul>
  );
}

function OrderDetails(props: { order: Order; language: Language }) {
  const t = useT();
  const { order } = props;
  const id = text(order.id);
  const number = text(order.orderSn) || id;
  const link = safeUrl(order.orderUrl) ?? config.pages.order(id);
  const tracking = packagesOf(order)
    .map((p) => text(p.trackingNumber))
    .filter((n) => n !== '')
    .join(', ');
  return (
    <div class="order-details" data-testid="order-details">
      <div class="order-line">
        <span class="muted small">{t('orderNumber')}</span>
        <a class="order-number" href={link} target="_blank" rel="noopener noreferrer" data-testid="order-number">
          {number}
        </a>
        <CopyButton text={number} />
      </div>
      <div class="order-line">
        <span class="muted small">{t('trackingNumber')}</span>
        <span data-testid="order-tracking">{tracking || '-'}</span>
        {tracking !== '' && <CopyButton text={tracking} />}
      </div>
      <StatusLine order={order} language={props.language} />
      <OrderNotes key={id} order={order} />
      <OrderItems order={order} language={props.language} />
    </div>
  );
}

export function OrderPanel() {
  const t = useT();
  const state = useStore(orderStore);
  const language = useStore(languageStore);
  const stations = useSelected(boardStore, (board) => board.stations);
  const saved = stations.filter((station) => !isDraft(station));
  const stationName = stations.find((station) => station.id === state.locationId)?.name ?? state.locationId;
  return (
    <div class="order-panel" data-testid="order-panel">
      <div class="order-head">
        <span class="muted small">{t('orderLocation')}</span>
        <strong data-testid="order-station">{stationName || '-'}</strong>
        {saved.length > 1 && <StationFilter stations={saved} />}
      </div>
      {state.status === 'found' && state.order ? <OrderDetails order={state.order} language={language} /> : <OrderState state={state} />}
    </div>
  );
}
