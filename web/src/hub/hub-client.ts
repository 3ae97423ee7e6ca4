// The page's one connection to the hub at /ws. It is open while any screen
// listens or subscribes; a connection that drops is opened again 1.5 s later
// and every subscription is sent again. Whoever must know how the connection
// fares (what the program held may have changed while it was away, the
// program may be down) watches its changes.

import { SubscriptionCounter, type Subscription } from './subscriptions';

export interface HubMessage {
  type: string;
  value: unknown;
}

export type HubListener = (message: HubMessage) => void;

// How the connection fared: "opened" the first time one opened, "reopened"
// every later time; "lost" when an open one closed without being asked to;
// "attemptFailed" when a connection closed before it ever opened.
export type HubConnectionChange = 'opened' | 'reopened' | 'lost' | 'attemptFailed';

interface SocketLike {
  readyState: number;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface HubClientOptions {
  url: () => string;
  createSocket?: (url: string) => SocketLike;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export const hubReconnectDelayMs = 1500;
const socketOpen = 1;

export function hubUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws`;
}

export class HubClient {
  private listeners = new Set<HubListener>();
  private connectionWatchers = new Set<(change: HubConnectionChange) => void>();
  private everOpened = false;
  private subscriptions = new SubscriptionCounter();
  private socket: SocketLike | null = null;
  private reconnectTimer: unknown = null;
  private readonly createSocket: (url: string) => SocketLike;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;

  constructor(private readonly options: HubClientOptions) {
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as number));
  }

  listen(listener: HubListener): () => void {
    this.listeners.add(listener);
    this.ensureOpen();
    return () => {
      if (this.listeners.delete(listener)) this.closeWhenUnused();
    };
  }

  // Tells the watcher of every change of the connection until the returned
  // function is called; watching alone does not open the connection.
  onConnectionChange(watcher: (change: HubConnectionChange) => void): () => void {
    this.connectionWatchers.add(watcher);
    return () => void this.connectionWatchers.delete(watcher);
  }

  // Runs after every reconnection (not after the first open): messages may
  // have been missed meanwhile, and the program may have restarted.
  onReconnected(run: () => void): () => void {
    return this.onConnectionChange((change) => change === 'reopened' && run());
  }

  // Subscribes to (type, value) until the returned function is called.
  subscribe(type: string, value: unknown, unsubscribeType: string): () => void {
    const subscription: Subscription = { type, value, unsubscribeType };
    if (this.subscriptions.add(subscription)) this.send({ type, value });
    this.ensureOpen();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (this.subscriptions.remove(subscription)) this.send({ type: unsubscribeType, value });
      this.closeWhenUnused();
    };
  }

  private inUse(): boolean {
    return this.listeners.size > 0 || this.subscriptions.size > 0;
  }

  private send(message: HubMessage): void {
    if (this.socket?.readyState === socketOpen) this.socket.send(JSON.stringify(message));
  }

  private ensureOpen(): void {
    if (this.socket || this.reconnectTimer !== null || !this.inUse()) return;
    this.open();
  }

  private tell(change: HubConnectionChange): void {
    for (const watcher of [...this.connectionWatchers]) watcher(change);
  }

  private open(): void {
    const socket = this.createSocket(this.options.url());
    this.socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      for (const subscription of this.subscriptions.all()) {
        socket.send(JSON.stringify({ type: subscription.type, value: subscription.value }));
      }
      this.tell(this.everOpened ? 'reopened' : 'opened');
      this.everOpened = true;
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let parsed: unknown;
      try {
        parsed = JSON.parse(event.data);
      } catch {
        return;
      }
      if (parsed === null || typeof parsed !== 'object') return;
      const message = parsed as HubMessage;
      for (const listener of [...this.listeners]) listener(message);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return; // a close we asked for
      this.socket = null;
      if (this.inUse()) {
        this.reconnectTimer = this.setTimer(() => {
          this.reconnectTimer = null;
          this.ensureOpen();
        }, hubReconnectDelayMs);
      }
      this.tell(opened ? 'lost' : 'attemptFailed');
    };
    socket.onerror = () => {
      // A close follows every error; the reconnect is decided there.
    };
  }

  private closeWhenUnused(): void {
    if (this.inUse()) return;
    if (this.reconnectTimer !== null) {
      this.clearTimer(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }
}

export const hub = new HubClient({ url: () => hubUrl(window.location) });
