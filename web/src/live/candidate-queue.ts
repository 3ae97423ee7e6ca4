// Remote ICE candidates that arrive before the answer wait for it.

export class CandidateQueue<C> {
  private waiting: C[] = [];
  private answered = false;

  constructor(private readonly apply: (candidate: C) => void) {}

  add(candidate: C): void {
    if (this.answered) this.apply(candidate);
    else this.waiting.push(candidate);
  }

  // The answer is set: what waited is added, in order.
  answerSet(): void {
    this.answered = true;
    const waiting = this.waiting;
    this.waiting = [];
    waiting.forEach(this.apply);
  }

  get pending(): number {
    return this.waiting.length;
  }
}
