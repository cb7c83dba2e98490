import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { lookupWebVersion, REVISION_AHEAD_LIMIT } from '../web_version.mjs';
import { BUILT_IN_WEB_VERSION, stderrLogger } from '../connection.mjs';

// A local stand-in for the web client's service worker: `answer` handles each request.
async function serve(t, answer) {
  const server = createServer(answer);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return `http://127.0.0.1:${server.address().port}/sw.js`;
}

const quiet = stderrLogger('fatal');
const builtIn = BUILT_IN_WEB_VERSION;
const swData = (revision) =>
  `self.__swData=JSON.parse("{\\"dynamic_data\\":{\\"SiteData\\":` +
  `{\\"client_revision\\":${revision},\\"x\\":1}}}");`;

test('the current revision is read from the service worker, asked as a browser asks', async (t) => {
  let headers;
  const url = await serve(t, (request, response) => {
    headers = request.headers;
    response.end(swData(builtIn[2] + 1234));
  });
  assert.deepEqual(await lookupWebVersion({ builtIn, url, logger: quiet }), {
    version: [2, 3000, builtIn[2] + 1234],
  });
  assert.match(
    headers['user-agent'],
    /^Mozilla\/5\.0 \(Windows NT 10\.0; Win64; x64\) .* Chrome\/[0-9.]+ Safari\/[0-9.]+$/,
  );
  assert.equal(headers['service-worker'], 'script');
  assert.equal(headers['sec-fetch-dest'], 'serviceworker');
  assert.ok(headers['accept-language']);

  // The built-in revision itself is current too, and so is the highest one allowed above it.
  for (const revision of [builtIn[2], builtIn[2] + REVISION_AHEAD_LIMIT]) {
    const url = await serve(t, (request, response) => response.end(swData(revision)));
    assert.deepEqual(await lookupWebVersion({ builtIn, url, logger: quiet }), {
      version: [2, 3000, revision],
    });
  }
});

test('a failed, slow, useless, older or far newer answer leaves the library its own', async (t) => {
  const cases = [
    [
      'an error status',
      (request, response) => {
        response.statusCode = 500;
        response.end(swData(builtIn[2] + 1));
      },
    ],
    ['no revision', (request, response) => response.end('self.x = 1;')],
    ['a revision of zero', (request, response) => response.end('"client_revision":0')],
    ['a revision of one', (request, response) => response.end(swData(1))],
    [
      'a revision older than the built-in one',
      (request, response) => response.end(swData(builtIn[2] - 1)),
    ],
    [
      'a revision just past the limit above the built-in one',
      (request, response) => response.end(swData(builtIn[2] + REVISION_AHEAD_LIMIT + 1)),
    ],
    ['an absurd future revision', (request, response) => response.end(swData(9000000000000000))],
    ['no answer in time', () => {}],
    ['a body that never ends', (request, response) => response.write('"client_rev')],
  ];
  for (const [name, answer] of cases) {
    const url = await serve(t, answer);
    assert.deepEqual(
      await lookupWebVersion({ builtIn, url, limitMs: 200, logger: quiet }),
      { version: undefined },
      name,
    );
  }
  // Far larger than any service worker, the revision at its end: refused for its size, in time.
  const huge = await serve(t, (request, response) =>
    response.end(`${' '.repeat(9 * 1024 * 1024)}${swData(builtIn[2] + 1)}`),
  );
  assert.deepEqual(await lookupWebVersion({ builtIn, url: huge, limitMs: 60_000, logger: quiet }), {
    version: undefined,
  });
  const closed = await serve(t, () => {});
  assert.deepEqual(
    await lookupWebVersion({
      builtIn,
      url: closed.replace(/:\d+\//, ':1/'),
      limitMs: 200,
      logger: quiet,
    }),
    { version: undefined },
  );
});
