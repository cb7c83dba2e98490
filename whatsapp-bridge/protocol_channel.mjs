// Standard output is the bridge's protocol channel, and nothing but protocol lines may reach it:
// the program takes any other line for a broken bridge and ends it. The WhatsApp library and its
// Signal dependency print freely (console.info dumps whole sessions, key buffers included, and
// the library's default logger writes to standard output), so importing this module takes the
// channel for the protocol and silences every other way onto it. It has to be imported before
// any library is loaded; bridge.mjs imports it first.
//
// Library output is dropped rather than sent to standard error: it can hold key material and
// phone numbers, and nobody reads it. The bridge's own logger redacts binary values and writes
// to standard error.
const stdout = process.stdout;
const writeProtocol = stdout.write.bind(stdout);

// A write that is dropped still completes, so that callers waiting on it go on.
stdout.write = function dropped(chunk, encoding, callback) {
  const done = typeof encoding === 'function' ? encoding : callback;
  if (typeof done === 'function') {
    process.nextTick(done);
  }
  return true;
};

const CONSOLE_METHODS = [
  'log',
  'info',
  'debug',
  'warn',
  'error',
  'trace',
  'dir',
  'dirxml',
  'table',
  'group',
  'groupCollapsed',
  'groupEnd',
  'count',
  'countReset',
  'time',
  'timeEnd',
  'timeLog',
  'assert',
];
for (const method of CONSOLE_METHODS) {
  console[method] = () => {};
}

// Writes one protocol line.
export function writeLine(line) {
  writeProtocol(`${line}\n`);
}
