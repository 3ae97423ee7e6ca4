// Notes and comment fields of the shown order. The notes route relays the
// order service's reply as it comes (its status, its own body), so a reply
// counts by its status and its notes are "items" under "data" or at the top.

import { api, withQuery, type ApiResult } from '../core/api';

export interface OrderNote {
  id: string;
  note: string;
  createTime: unknown;
  userName: string;
}

export type NotesResult = { ok: true; notes: OrderNote[] } | { ok: false; message: string };

const text = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

export function notesFromReply(body: unknown): OrderNote[] {
  const top = (body ?? {}) as Record<string, unknown>;
  const data = top.data as Record<string, unknown> | unknown[] | null | undefined;
  const items = Array.isArray(data) ? data : Array.isArray(data?.items) ? data.items : Array.isArray(top.items) ? top.items : [];
  return items
    .filter((item): item is Record<string, unknown> => item !== null && typeof item === 'object')
    .map((item) => ({ id: text(item.id), note: text(item.note), createTime: item.createTime, userName: text(item.userName) }));
}

async function relayed(path: string, init: RequestInit): Promise<{ ok: boolean; body: unknown }> {
  try {
    const response = await fetch(path, init);
    const body: unknown = await response.json().catch(() => null);
    return { ok: response.ok, body };
  } catch {
    return { ok: false, body: null };
  }
}

function messageOf(body: unknown): string {
  const message = (body as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

export async function loadNotes(orderId: string): Promise<NotesResult> {
  const reply = await relayed(withQuery('/api/external/order/notes', { orderId }), { method: 'GET' });
  return reply.ok ? { ok: true, notes: notesFromReply(reply.body) } : { ok: false, message: messageOf(reply.body) };
}

// The notes line of the order panel. A failed read says why (the reply's
// message, else the screen's own text): shown as "no note yet" it would hide
// a broken connection to the order service behind an empty order.
export type NotesLine = { kind: 'note'; note: OrderNote } | { kind: 'empty' } | { kind: 'failed'; text: string };

export function notesLine(result: NotesResult, failedText: string): NotesLine {
  if (!result.ok) return { kind: 'failed', text: result.message.trim() !== '' ? result.message : failedText };
  return result.notes.length > 0 ? { kind: 'note', note: result.notes[0] } : { kind: 'empty' };
}

export async function addNote(orderId: string, note: string): Promise<{ ok: boolean; message: string }> {
  const reply = await relayed(withQuery('/api/external/order/notes', { orderId }), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ note }),
  });
  return { ok: reply.ok, message: messageOf(reply.body) };
}

export const commentLimits = { buyerComment: 1000, sellerComment: 200 };

export function saveComments(identity: string, buyerComment: string, sellerComment: string): Promise<ApiResult<unknown>> {
  return api.post('/api/orders/comment-fields', { identity, buyerComment: buyerComment.trim(), sellerComment: sellerComment.trim() });
}
