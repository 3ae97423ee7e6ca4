// A dialog over the page: a title, its content and Escape to close. Dialogs
// open over one another; Escape closes only the one on top.

import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

const openDialogs: object[] = [];

export function Modal(props: {
  title?: ComponentChildren;
  onClose?: () => void;
  wide?: boolean;
  label?: string;
  children: ComponentChildren;
}) {
  const { onClose } = props;
  const close = useRef(onClose);
  close.current = onClose;
  // Listening from the moment the dialog is in the page: an Escape pressed
  // before the next paint closes it too.
  useLayoutEffect(() => {
    const self = {};
    openDialogs.push(self);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && openDialogs[openDialogs.length - 1] === self) close.current?.();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      openDialogs.splice(openDialogs.indexOf(self), 1);
    };
  }, []);
  return (
    <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && onClose?.()}>
      <div class={props.wide ? 'modal modal-wide' : 'modal'} role="dialog" aria-modal="true" aria-label={props.label}>
        {props.title !== undefined && <h2 class="modal-title">{props.title}</h2>}
        {props.children}
      </div>
    </div>
  );
}
