// The notes of the shown order, or its buyer and seller comments when the
// order carries comment fields (even empty ones), with the dialog that adds
// a note or edits the comments.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { failureText } from '../core/api';
import { useStore } from '../core/store';
import { languageStore, useT } from '../i18n/language';
import { CopyButton } from '../ui/CopyButton';
import { Modal } from '../ui/Modal';
import { formatNoteTime } from './order-format';
import { addNote, commentLimits, loadNotes, notesLine, saveComments, type NotesResult, type OrderNote } from './order-notes';
import { orderStore } from './order-store';

type Order = Record<string, unknown>;

const text = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

export function hasCommentFields(order: Order): boolean {
  return typeof order.buyerComment === 'string' || typeof order.sellerComment === 'string';
}

function Collapsible(props: { label: string; text: string; testId: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div class="order-comment" data-testid={props.testId}>
      <span class="muted small">{props.label}</span>
      <span class={open ? 'clamped open' : 'clamped'}>{props.text}</span>
      <button type="button" class="link-button small" onClick={() => setOpen(!open)}>
        {open ? t('collapse') : t('readMore')}
      </button>
    </div>
  );
}

function CommentDialog(props: { order: Order; onClose: () => void }) {
  const t = useT();
  const [buyer, setBuyer] = useState(text(props.order.buyerComment));
  const [seller, setSeller] = useState(text(props.order.sellerComment));
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    const result = await saveComments(text(props.order.id), buyer, seller);
    setSaving(false);
    if (!result.ok) return notify.error(failureText(result, t('orderNoteSaveFailed')));
    const buyerComment = buyer.trim();
    const sellerComment = seller.trim();
    orderStore.update((state) =>
      state.order && text(state.order.id) === text(props.order.id)
        ? { ...state, order: { ...state.order, buyerComment, sellerComment, messageToSeller: buyerComment } }
        : state,
    );
    notify.success(t('orderNoteSaved'));
    props.onClose();
  };
  return (
    <Modal title={t('orderNoteTitle')} onClose={props.onClose} label={t('orderNoteTitle')}>
      <div data-testid="comment-dialog">
        <p class="modal-text">{t('orderCommentFieldsDescription')}</p>
        <label class="field">
          <span>{t('buyerComment')}</span>
          <textarea class="input" rows={4} maxLength={commentLimits.buyerComment} value={buyer} data-testid="buyer-comment" onInput={(e) => setBuyer((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
        <label class="field">
          <span>{t('sellerComment')}</span>
          <textarea class="input" rows={3} maxLength={commentLimits.sellerComment} value={seller} data-testid="seller-comment" onInput={(e) => setSeller((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
        <div class="modal-actions">
          <button type="button" class="button" onClick={props.onClose}>
            {t('cancel')}
          </button>
          <button type="button" class="button primary" disabled={saving} data-testid="order-note-save" onClick={() => void save()}>
            {saving ? t('saving') : t('save')}
          </button>
        </div>
      </div>
    </Modal>
  );
}

function NoteDialog(props: { orderId: string; notes: OrderNote[]; onSaved: () => void; onClose: () => void }) {
  const t = useT();
  const language = useStore(languageStore);
  const [note, setNote] = useState('');
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const typed = note.trim();
    if (typed === '') return;
    setSaving(true);
    const result = await addNote(props.orderId, typed);
    setSaving(false);
    if (!result.ok) return notify.error(result.message.trim() !== '' ? result.message : t('orderNoteSaveFailed'));
    notify.success(t('orderNoteSaved'));
    props.onSaved();
    props.onClose();
  };
  return (
    <Modal title={t('orderNoteTitle')} onClose={props.onClose} label={t('orderNoteTitle')}>
      <div data-testid="note-dialog">
        <p class="modal-text">{t('orderNoteDescription')}</p>
        <textarea class="input" rows={3} placeholder={t('orderNotePlaceholder')} value={note} data-testid="note-input" onInput={(e) => setNote((e.currentTarget as HTMLTextAreaElement).value)} />
        <ul class="note-list">
          {props.notes.map((earlier, index) => (
            <li key={earlier.id || index} class="note-entry">
              <span class="muted small">{[formatNoteTime(earlier.createTime, language), earlier.userName].filter((part) => part !== '').join(' · ')}</span>
              <span>{earlier.note}</span>
            </li>
          ))}
        </ul>
        <div class="modal-actions">
          <button type="button" class="button" onClick={props.onClose}>
            {t('cancel')}
          </button>
          <button type="button" class="button primary" disabled={saving || note.trim() === ''} data-testid="order-note-save" onClick={() => void save()}>
            {saving ? t('saving') : t('save')}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function OrderNotes(props: { order: Order }) {
  const t = useT();
  const { order } = props;
  const orderId = text(order.id);
  // null while loading.
  const [loaded, setLoaded] = useState<NotesResult | null>(null);
  const [dialog, setDialog] = useState(false);
  const reload = () => {
    setLoaded(null);
    void loadNotes(orderId).then(setLoaded);
  };
  useEffect(reload, [orderId]);

  const commentMode = hasCommentFields(order);
  const buyer = text(order.buyerComment).trim();
  const seller = text(order.sellerComment).trim();
  const commentShown = commentMode && (buyer !== '' || seller !== '');
  const message = text(order.messageToSeller).trim();
  const notes = loaded === null ? null : loaded.ok ? loaded.notes : [];
  const line = loaded === null ? null : notesLine(loaded, t('orderNoteLoadFailed'));
  return (
    <div class="order-notes" data-testid="order-notes">
      {commentShown ? (
        <>
          {buyer !== '' && <Collapsible label={t('buyerComment')} text={buyer} testId="order-buyer-comment" />}
          {seller !== '' && <Collapsible label={t('sellerComment')} text={seller} testId="order-seller-comment" />}
          <button type="button" class="link-button small" onClick={() => setDialog(true)}>
            {t('edit')}
          </button>
        </>
      ) : (
        !commentMode &&
        (line === null ? (
          <span class="muted small">{t('orderNoteLoading')}</span>
        ) : line.kind === 'note' ? (
          <span class="order-note" data-testid="order-note">
            {line.note.note}
            <CopyButton text={line.note.note} />
          </span>
        ) : line.kind === 'failed' ? (
          <span class="error-text small" data-testid="order-note-failed">
            {line.text}
          </span>
        ) : (
          <span class="muted small" data-testid="order-note">
            {t('orderNoteEmpty')}
          </span>
        ))
      )}
      {!commentShown && message !== '' && (
        <span class="order-message small" data-testid="order-message">
          {message}
        </span>
      )}
      {notes !== null && !commentShown && (
        <button type="button" class="button small" data-testid="create-order-note" onClick={() => setDialog(true)}>
          {t('createOrderNote')}
        </button>
      )}
      {dialog &&
        (commentMode ? (
          <CommentDialog order={order} onClose={() => setDialog(false)} />
        ) : (
          <NoteDialog orderId={orderId} notes={notes ?? []} onSaved={reload} onClose={() => setDialog(false)} />
        ))}
    </div>
  );
}
