import { CUSTOM_FIELD_KINDS, type CustomFieldKind } from '../api';

export interface CustomFieldDto {
  label: string;
  value: string;
  kind?: string;
  sensitive: boolean;
}

export const CUSTOM_FIELD_LIMIT = 10;

export function kindOf(field: { kind?: unknown }): CustomFieldKind {
  return (CUSTOM_FIELD_KINDS as readonly unknown[]).includes(field.kind) ? (field.kind as CustomFieldKind) : 'text';
}

/** A field is secret when it is marked sensitive or holds a password. */
export function isSecretField(field: { kind?: unknown; sensitive?: unknown }): boolean {
  return field.sensitive === true || kindOf(field) === 'password';
}

/** The custom fields of an answer, with missing parts filled in. */
export function toCustomFields(value: unknown): CustomFieldDto[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((f): f is Record<string, unknown> => typeof f === 'object' && f !== null)
    .map((f) => ({
      label: typeof f.label === 'string' ? f.label : '',
      value: typeof f.value === 'string' ? f.value : '',
      kind: kindOf(f),
      sensitive: f.sensitive === true,
    }));
}
