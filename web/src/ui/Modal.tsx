// A dialog over the page: a title, its content and Escape to close.

import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';

export function Modal(props: {
  title?: ComponentChildren;
  onClose?: () => void;
  wide?: boolean;
  label?: string;
  children: ComponentChildren;
}) {
  const { onClose } = props;
  useEffect(() => {
    if (!onClose) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && onClose?.()}>
      <div class={props.wide ? 'modal modal-wide' : 'modal'} role="dialog" aria-modal="true" aria-label={props.label}>
        {props.title !== undefined && <h2 class="modal-title">{props.title}</h2>}
        {props.children}
      </div>
    </div>
  );
}
