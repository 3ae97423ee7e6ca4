// The packing staff list: fetched once, fetched again after a create or delete.

import { api, listOf, type ApiResult } from '../core/api';
import { Store } from '../core/store';

export interface StaffMember {
  id: string;
  name: string;
}

export const staffStore = new Store<StaffMember[] | null>(null);
let pending: Promise<ApiResult<StaffMember[]>> | null = null;

function readStaff(data: unknown): StaffMember[] {
  const list = listOf(data);
  return list
    .map((entry) => entry as Record<string, unknown>)
    .filter((entry) => entry !== null && typeof entry === 'object' && (typeof entry.id === 'string' || typeof entry.id === 'number'))
    .map((entry) => ({ id: String(entry.id), name: typeof entry.name === 'string' ? entry.name : '' }));
}

export function loadStaff(force = false): Promise<ApiResult<StaffMember[]>> {
  if (pending && !force) return pending;
  pending = api.get<unknown>('/api/packing-staff/list').then((result) => {
    if (!result.ok) {
      pending = null;
      return result;
    }
    const staff = readStaff(result.data);
    staffStore.set(staff);
    return { ...result, data: staff };
  });
  return pending;
}

export async function createStaff(name: string): Promise<ApiResult<StaffMember | null>> {
  const result = await api.post<unknown>('/api/packing-staff/create', { name });
  if (!result.ok) return result;
  void loadStaff(true);
  return { ...result, data: readStaff([result.data])[0] ?? null };
}

export async function deleteStaff(id: string): Promise<ApiResult<unknown>> {
  const result = await api.post('/api/packing-staff/delete', { id });
  if (result.ok) void loadStaff(true);
  return result;
}
