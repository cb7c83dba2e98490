// The WhatsApp Web version the bridge presents. The server refuses versions it considers stale
// (close reason 405, which the program reports as "sign in again"), and the version built into
// the library goes stale as soon as the server moves on; so each run asks the web client's
// service worker for the current revision, briefly, and falls back to the built-in one. A
// revision older than the built-in one is never current (the answer of a proxy, a cache or a
// changed page), so it is not taken either; nor is one far above it, which the server refuses
// as it refuses a stale one.
export const WEB_VERSION_URL = 'https://web.whatsapp.com/sw.js';
export const LOOKUP_LIMIT_MS = 5000;
// The service worker is a few hundred kilobytes; anything far larger is not it.
const MAX_BODY = 8 * 1024 * 1024;

// How far a looked-up revision may lie above the built-in one. Revisions have grown by some
// thirty million a year; this leaves a bridge that is not updated for years well inside it.
export const REVISION_AHEAD_LIMIT = 300_000_000;

const REVISION = /\\?"client_revision\\?":\s*(\d+)/;

// The headers a browser sends when it fetches the service worker, so that the lookup is answered
// as the web client itself would be.
const BROWSER_HEADERS = {
  'User-Agent':
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
    'Chrome/131.0.0.0 Safari/537.36',
  Accept: '*/*',
  'Accept-Language': 'ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7',
  'Cache-Control': 'no-cache',
  Pragma: 'no-cache',
  'Service-Worker': 'script',
  'Sec-Fetch-Dest': 'serviceworker',
  'Sec-Fetch-Mode': 'same-origin',
  'Sec-Fetch-Site': 'same-origin',
};

// Reads the body as text, at most `limit` bytes; null when it is longer.
async function boundedText(response, limit) {
  const reader = response.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) {
      break;
    }
    size += value.length;
    if (size > limit) {
      await reader.cancel();
      return null;
    }
    chunks.push(value);
  }
  return Buffer.concat(chunks).toString('utf8');
}

// Resolves with { version }: the current version, or undefined (the library's own then) when
// the lookup failed, took longer than `limitMs` or gave nothing usable, a revision older than
// that of `builtIn` (the library's version, [2, 3000, revision]) or far above it included.
// Never rejects.
export async function lookupWebVersion({
  builtIn,
  url = WEB_VERSION_URL,
  limitMs = LOOKUP_LIMIT_MS,
  logger,
}) {
  try {
    const response = await fetch(url, {
      signal: AbortSignal.timeout(limitMs),
      redirect: 'follow',
      headers: BROWSER_HEADERS,
    });
    if (!response.ok) {
      throw new Error(`status ${response.status}`);
    }
    const text = await boundedText(response, MAX_BODY);
    const revision = text === null ? NaN : Number(REVISION.exec(text)?.[1]);
    if (!Number.isSafeInteger(revision) || revision <= 0) {
      throw new Error('no client revision in the answer');
    }
    if (!(revision >= builtIn[2])) {
      throw new Error(`client revision ${revision} is older than the built-in ${builtIn[2]}`);
    }
    if (revision > builtIn[2] + REVISION_AHEAD_LIMIT) {
      throw new Error(`client revision ${revision} is far above the built-in ${builtIn[2]}`);
    }
    return { version: [2, 3000, revision] };
  } catch (error) {
    logger?.warn(
      { reason: String(error?.message ?? error) },
      'web version lookup failed; using the built-in one',
    );
    return { version: undefined };
  }
}
