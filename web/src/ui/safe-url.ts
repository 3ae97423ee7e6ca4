// Addresses that may become a link or an image: http(s) only, so that no
// "javascript:" or data address from a reply ever runs. A path on this
// service ("/api/...") counts as the page's own origin.

export function safeUrl(address: unknown): string | undefined {
  if (typeof address !== 'string' || address.trim() === '') return undefined;
  let url: URL;
  try {
    url = new URL(address, window.location.href);
  } catch {
    return undefined;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : undefined;
}
