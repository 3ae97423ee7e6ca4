// Counted hub subscriptions: a (type, value) pair is subscribed on its first
// registration and unsubscribed on its last removal, however many screens
// share it.

export interface Subscription {
  type: string;
  unsubscribeType: string;
  value: unknown;
}

export class SubscriptionCounter {
  private counts = new Map<string, { subscription: Subscription; count: number }>();

  private static keyOf(type: string, value: unknown): string {
    return `${type}\u0000${JSON.stringify(value)}`;
  }

  // True when this is the pair's first registration.
  add(subscription: Subscription): boolean {
    const key = SubscriptionCounter.keyOf(subscription.type, subscription.value);
    const entry = this.counts.get(key);
    if (entry) {
      entry.count++;
      return false;
    }
    this.counts.set(key, { subscription, count: 1 });
    return true;
  }

  // True when this was the pair's last registration.
  remove(subscription: Subscription): boolean {
    const key = SubscriptionCounter.keyOf(subscription.type, subscription.value);
    const entry = this.counts.get(key);
    if (!entry) return false;
    entry.count--;
    if (entry.count > 0) return false;
    this.counts.delete(key);
    return true;
  }

  all(): Subscription[] {
    return [...this.counts.values()].map((entry) => entry.subscription);
  }

  get size(): number {
    return this.counts.size;
  }
}
