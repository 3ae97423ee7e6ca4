// The local API client. Every route answers the envelope {code, data,
// message}; a reply is a success only with a 2xx status and code "SUCCESS".

export interface ApiSuccess<T> {
  ok: true;
  status: number;
  data: T;
}

export interface ApiFailure {
  ok: false;
  status: number; // 0 when no reply came
  code: string;
  message: string; // the reply's message; "" when it had none
  data: unknown;
}

export type ApiResult<T> = ApiSuccess<T> | ApiFailure;

export interface RequestOptions {
  method?: string;
  body?: unknown;
  form?: FormData;
  // Sent as Accept-Language so that translated errors come back in it.
  language?: string;
  noCache?: boolean;
  signal?: AbortSignal;
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function interpretReply<T>(status: number, envelope: unknown): ApiResult<T> {
  const body = asObject(envelope);
  const code = typeof body?.code === 'string' ? body.code : '';
  if (status >= 200 && status < 300 && code === 'SUCCESS') return { ok: true, status, data: body?.data as T };
  const message = typeof body?.message === 'string' ? body.message : '';
  return { ok: false, status, code, message, data: body?.data };
}

// What the operator reads about a failure: the program's message when it
// sent one, else the screen's own text.
export function failureText(result: ApiFailure, fallback: string): string {
  return result.message.trim() !== '' ? result.message : fallback;
}

export function requestInit(options: RequestOptions): RequestInit {
  const headers: Record<string, string> = {};
  let body: BodyInit | undefined;
  if (options.form) {
    body = options.form;
  } else if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(options.body);
  }
  if (options.language) headers['Accept-Language'] = options.language;
  const init: RequestInit = { method: options.method ?? (body ? 'POST' : 'GET'), headers, body, signal: options.signal };
  if (options.noCache) init.cache = 'no-store';
  return init;
}

export async function apiRequest<T>(path: string, options: RequestOptions = {}): Promise<ApiResult<T>> {
  let response: Response;
  try {
    response = await fetch(path, requestInit(options));
  } catch {
    return { ok: false, status: 0, code: '', message: '', data: null };
  }
  let envelope: unknown = null;
  try {
    envelope = await response.json();
  } catch {
    // Not JSON: the status alone decides, and there is no message.
  }
  return interpretReply<T>(response.status, envelope);
}

export const api = {
  get: <T>(path: string, options: RequestOptions = {}) => apiRequest<T>(path, { ...options, method: 'GET' }),
  post: <T>(path: string, body?: unknown, options: RequestOptions = {}) =>
    apiRequest<T>(path, { ...options, method: 'POST', body }),
  put: <T>(path: string, body?: unknown, options: RequestOptions = {}) =>
    apiRequest<T>(path, { ...options, method: 'PUT', body }),
};

// A query string from the given values, each encoded as a URI component.
export function withQuery(path: string, values: Record<string, string | number | boolean | undefined>): string {
  const parts = Object.entries(values)
    .filter(([, value]) => value !== undefined)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  return parts.length === 0 ? path : `${path}?${parts.join('&')}`;
}

// The entries of a list reply: the data itself, or its "items".
export function listOf(data: unknown): unknown[] {
  if (Array.isArray(data)) return data;
  const items = (data as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? items : [];
}
