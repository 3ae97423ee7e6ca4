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

// A picture handed out by the program may also be inline: a data address of
// an image type (webcam previews), which cannot run anything.
export function safeImageUrl(address: unknown): string | undefined {
  if (typeof address === 'string' && /^data:image\/(?:jpeg|png|gif|webp);base64,[a-z0-9+/=\s]*$/i.test(address)) return address;
  return safeUrl(address);
}
