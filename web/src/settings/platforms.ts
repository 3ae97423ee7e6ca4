// The order source and its connections, as the cloud keeps them: sales
// platforms (order-management software), marketplaces and the seller
// accounts connected to them.

import { api, type ApiResult } from '../core/api';
import type { TextKey } from '../i18n/catalogue';

export type OrderSourceMode = 'off' | 'oms' | 'direct';

export interface SalesPlatform {
  id: string;
  slug: string;
  name: string;
  status: string;
  countries: string[];
  websiteUrl: string;
  docsUrl: string;
  logoUrl: string;
  supportsPackStateUpdate: boolean;
  fields: string[];
}

export interface Connection {
  connectionId: string;
  platformSlug: string;
  status: string;
  lastValidationError: string;
}

export interface SalesPlatforms {
  items: SalesPlatform[];
  currentConnection: Connection | null;
  orderSourceMode: OrderSourceMode;
}

export interface MarketplacePlatform {
  id: string;
  slug: string;
  name: string;
  status: string;
  authType: string;
  logoUrl: string;
  regions: string[];
  tags: string[];
  beta: boolean;
}

export interface SellerConnection extends Connection {
  platformName: string;
  sellerDisplayName: string;
  region: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
const objects = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === 'object') : [];
const object = (value: unknown): Record<string, unknown> => (value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {});

export function asMode(value: unknown): OrderSourceMode {
  return value === 'oms' || value === 'direct' ? value : 'off';
}

function readConnection(raw: Record<string, unknown>): Connection {
  return {
    connectionId: text(raw.connectionId),
    platformSlug: text(raw.platformSlug),
    status: text(raw.status),
    lastValidationError: text(raw.lastValidationError),
  };
}

export function readSalesPlatforms(data: unknown): SalesPlatforms {
  const raw = object(data);
  const current = raw.currentConnection !== null && typeof raw.currentConnection === 'object' ? readConnection(object(raw.currentConnection)) : null;
  return {
    items: objects(raw.items).map((p) => ({
      id: text(p.id),
      slug: text(p.slug),
      name: text(p.name),
      status: text(p.status),
      countries: texts(p.countries),
      websiteUrl: text(p.websiteUrl),
      docsUrl: text(p.docsUrl),
      logoUrl: text(p.logoUrl),
      supportsPackStateUpdate: p.supportsPackStateUpdate === true,
      fields: texts(object(p.validationConfig).fields),
    })),
    currentConnection: current,
    orderSourceMode: asMode(raw.orderSourceMode),
  };
}

export function readMarketplaces(data: unknown): MarketplacePlatform[] {
  return objects(object(data).items).map((p) => {
    const metadata = object(p.metadata);
    return {
      id: text(p.id),
      slug: text(p.slug),
      name: text(p.name),
      status: text(p.status),
      authType: text(p.authType),
      logoUrl: text(p.logoUrl),
      regions: texts(p.regions),
      tags: texts(metadata.tags),
      beta: metadata.beta === true || metadata.isBeta === true || texts(metadata.tags).some((tag) => tag.toLowerCase() === 'beta'),
    };
  });
}

export function readSellerConnections(data: unknown): SellerConnection[] {
  return objects(object(data).items).map((c) => ({
    ...readConnection(c),
    platformName: text(c.platformName),
    sellerDisplayName: text(c.sellerDisplayName),
    region: text(c.region),
  }));
}

// The platforms offered for "sales platform" mode: all but the catch-all "other".
export function offeredPlatforms(items: SalesPlatform[]): SalesPlatform[] {
  return items.filter((platform) => platform.slug !== 'other');
}

export function matchesSearch(words: string[], query: string): boolean {
  const wanted = query.trim().toLowerCase();
  return wanted === '' || words.some((word) => word.toLowerCase().includes(wanted));
}

export function platformStatusKey(status: string): TextKey {
  switch (status) {
    case 'supported':
      return 'salesPlatformStatusSupported';
    case 'in_development':
      return 'salesPlatformStatusInDevelopment';
    case 'deprecated':
      return 'salesPlatformStatusDeprecated';
    default:
      return 'salesPlatformStatusPlanned';
  }
}

export type ConnectionState = 'connected' | 'checking' | 'invalid' | 'notConnected';

export function connectionState(status: string): ConnectionState {
  switch (status) {
    case 'connected':
      return 'connected';
    case 'pending_validation':
      return 'checking';
    case 'invalid':
    case 'expired':
      return 'invalid';
    default:
      return 'notConnected';
  }
}

export const connectionStateKeys: Record<ConnectionState, TextKey> = {
  connected: 'salesPlatformConnected',
  checking: 'salesPlatformChecking',
  invalid: 'salesPlatformInvalid',
  notConnected: 'salesPlatformNotConnected',
};

const credentialLabels: Record<string, TextKey> = {
  apiAccessToken: 'apiAccessToken',
  clientId: 'clientId',
  clientSecret: 'clientSecret',
  storeUrl: 'storeUrl',
  consumerKey: 'consumerKey',
  consumerSecret: 'consumerSecret',
};

// A credential field's label key, or null to show the field's own name.
export function credentialLabelKey(field: string): TextKey | null {
  return credentialLabels[field] ?? null;
}

// Fields whose values are secrets are typed blind.
export function isSecretField(field: string): boolean {
  return /token|secret|key|password/i.test(field);
}

// Choosing a mode: "off" is saved at once, "oms" only with a connected
// platform, "direct" by connecting a seller account.
export function savesOnChoice(mode: OrderSourceMode, current: Connection | null): boolean {
  if (mode === 'off') return true;
  if (mode === 'oms') return current !== null && connectionState(current.status) === 'connected';
  return false;
}

export const loadSalesPlatforms = () => api.get<unknown>('/api/sales-platforms');
export const loadMarketplaces = () => api.get<unknown>('/api/marketplace-platforms');
export const loadSellerConnections = () => api.get<unknown>('/api/marketplace-platforms/connections');

export function saveOrderSource(mode: OrderSourceMode): Promise<ApiResult<{ mode?: unknown } | null>> {
  return api.post('/api/sales-platforms/order-source', { mode });
}

export function connectSalesPlatform(slug: string, credentials: Record<string, string>): Promise<ApiResult<Record<string, unknown> | null>> {
  return api.post('/api/sales-platforms/connection', { slug, credentials });
}

export function disconnectSalesPlatform(): Promise<ApiResult<{ mode?: unknown } | null>> {
  return api.post('/api/sales-platforms/disconnect');
}

export function connectMarketplace(slug: string, credentials: Record<string, string>): Promise<ApiResult<Record<string, unknown> | null>> {
  return api.post('/api/marketplace-platforms/connection', { slug, credentials });
}

export function disconnectSeller(connectionId: string): Promise<ApiResult<unknown>> {
  return api.post('/api/marketplace-platforms/disconnect', { connectionId });
}
