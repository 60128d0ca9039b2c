// The description of the records the server keeps (GET /api/schema): the edition, its record
// types with their members and labels in both languages, and the edition's rules for customers.
// The views build their tables, forms, filters, export and import mapping from it.
import { request } from './api.js';
import { language } from './i18n.js';

let described = null;

// Reads the description; needs the token in editions with login.
export async function loadSchema() {
  described = await request('GET', '/api/schema');
  return described;
}

// The record type called name ({name, members, ...}), or null where the edition has none.
export function recordType(name) {
  return described?.recordTypes.find((type) => type.name === name) ?? null;
}

// The member of record type name called key, or undefined.
export function memberOf(name, key) {
  return recordType(name)?.members.find((member) => member.key === key);
}

// The keys of the texts a person enters in record type name, in member order.
export function textKeys(name) {
  return recordType(name)
    .members.filter((member) => member.kind === 'text' && member.changeable)
    .map((member) => member.key);
}

// The label of member key of record type name in the language shown.
export function label(name, key) {
  return memberOf(name, key)?.labels[language()] ?? key;
}
