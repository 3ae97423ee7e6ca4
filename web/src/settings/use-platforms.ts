// The platform lists of the automation tab, read when the settings dialog opens.

import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../core/api';
import { t } from '../i18n/language';
import {
  loadMarketplaces,
  loadSalesPlatforms,
  loadSellerConnections,
  readMarketplaces,
  readSalesPlatforms,
  readSellerConnections,
  type MarketplacePlatform,
  type SalesPlatforms,
  type SellerConnection,
} from './platforms';

export interface PlatformLists {
  sales: SalesPlatforms | null;
  salesFailed: string | null;
  marketplaces: MarketplacePlatform[] | null;
  sellers: SellerConnection[] | null;
  sellersFailed: string | null;
  setSales: (sales: SalesPlatforms) => void;
  reloadSellers: () => Promise<void>;
}

export function usePlatformLists(): PlatformLists {
  const [sales, setSales] = useState<SalesPlatforms | null>(null);
  const [salesFailed, setSalesFailed] = useState<string | null>(null);
  const [marketplaces, setMarketplaces] = useState<MarketplacePlatform[] | null>(null);
  const [sellers, setSellers] = useState<SellerConnection[] | null>(null);
  const [sellersFailed, setSellersFailed] = useState<string | null>(null);

  const reloadSellers = async () => {
    const result = await loadSellerConnections();
    if (result.ok) {
      setSellers(readSellerConnections(result.data));
      setSellersFailed(null);
    } else {
      setSellersFailed(failureText(result, t('salesPlatformsLoadFailed')));
    }
  };

  useEffect(() => {
    void loadSalesPlatforms().then((result) => {
      if (result.ok) setSales(readSalesPlatforms(result.data));
      else setSalesFailed(failureText(result, t('salesPlatformsLoadFailed')));
    });
    void loadMarketplaces().then((result) => setMarketplaces(result.ok ? readMarketplaces(result.data) : []));
    void reloadSellers();
  }, []);

  return { sales, salesFailed, marketplaces, sellers, sellersFailed, setSales, reloadSellers };
}
