// The names of the line protocol's requests and events, from its description in protocol.json,
// which the program's tests read too: the bridge writes no name of its own.
import { readFileSync } from 'node:fs';

export const PROTOCOL = JSON.parse(
  readFileSync(new URL('./protocol.json', import.meta.url), 'utf8'),
);

const namesOf = (table) =>
  Object.freeze(Object.fromEntries(Object.keys(table).map((name) => [name, name])));

// Each request's op and each event's name, under its own name.
export const REQUEST = namesOf(PROTOCOL.requests);
export const EVENT = namesOf(PROTOCOL.events);
