// A long list drawn only where it can be seen: every row has a height known
// before it is drawn, so the rows in view (and a few around them) are found
// from the scroll position, and the others are not in the page at all.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

// Where each row begins, and the height of them all.
export function rowOffsets(heights: number[]): { tops: number[]; total: number } {
  const tops = new Array<number>(heights.length);
  let top = 0;
  heights.forEach((height, index) => {
    tops[index] = top;
    top += height;
  });
  return { tops, total: top };
}

// The rows [first, end) that meet the view, with `overscan` more on each side.
export function visibleRange(tops: number[], total: number, scrollTop: number, viewHeight: number, overscan: number): [number, number] {
  const count = tops.length;
  if (count === 0) return [0, 0];
  const lastTop = (index: number) => (index + 1 < count ? tops[index + 1] : total);
  // The first row whose bottom is below the top of the view.
  let low = 0;
  let high = count - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (lastTop(middle) <= scrollTop) low = middle + 1;
    else high = middle;
  }
  let end = low;
  while (end < count && tops[end] < scrollTop + viewHeight) end++;
  return [Math.max(0, low - overscan), Math.min(count, end + overscan)];
}

export interface VirtualRows {
  // The scrolling element.
  ref: { current: HTMLDivElement | null };
  tops: number[];
  total: number;
  first: number;
  end: number;
  // The rows actually in view, without the overscan.
  inView: [number, number];
}

export function useVirtualRows(heights: number[], overscan = 6): VirtualRows {
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ scrollTop: 0, height: 600 });
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      setView((current) =>
        current.scrollTop === element.scrollTop && current.height === element.clientHeight
          ? current
          : { scrollTop: element.scrollTop, height: element.clientHeight },
      );
    };
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(measure);
    };
    const resize = new ResizeObserver(onScroll);
    resize.observe(element);
    element.addEventListener('scroll', onScroll, { passive: true });
    measure();
    return () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      resize.disconnect();
      element.removeEventListener('scroll', onScroll);
    };
  }, []);
  const { tops, total } = useMemo(() => rowOffsets(heights), [heights]);
  const [first, end] = visibleRange(tops, total, view.scrollTop, view.height, overscan);
  const inView = visibleRange(tops, total, view.scrollTop, view.height, 0);
  return { ref, tops, total, first, end, inView };
}
