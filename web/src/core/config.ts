// Addresses this interface needs that belong to the maker, in one place.

export const config = {
  // ICE servers of the live view's streaming-server path: one on 3478, one on 19302.
  stunServers: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'],
  // The web dashboard that may frame this page; window messages go only there.
  // The service's frame-ancestors policy names the same origin.
  dashboardOrigin: 'https://app.kivandor.com',
  pages: {
    proofVideos: 'https://app.kivandor.com/proof-videos',
    order: (orderId: string) => `https://app.kivandor.com/orders/${encodeURIComponent(orderId)}`,
    support: 'https://kivandor.com/support',
    rtspGuide: 'https://kivandor.com/docs/rtsp-address',
  },
};
