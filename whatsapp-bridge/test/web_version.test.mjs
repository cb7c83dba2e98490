import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { lookupWebVersion } from '../web_version.mjs';
import { stderrLogger } from '../connection.mjs';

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

test('the current revision is read from the service worker', async (t) => {
  const body = 'self.__swData=JSON.parse("{\\"dynamic_data\\":{\\"SiteData\\":{\\"client_revision\\":1031234567,\\"x\\":1}}}");';
  const url = await serve(t, (request, response) => response.end(body));
  assert.deepEqual(await lookupWebVersion({ url, logger: quiet }), { version: [2, 3000, 1031234567] });
});

test('a failed, slow or useless answer gives no version, so the library uses its own', async (t) => {
  const cases = [
    ['an error status', (request, response) => {
      response.statusCode = 500;
      response.end('"client_revision":1031234567');
    }],
    ['no revision', (request, response) => response.end('self.x = 1;')],
    ['a revision of zero', (request, response) => response.end('"client_revision":0')],
    ['no answer in time', () => {}],
    ['a body that never ends', (request, response) => response.write('"client_rev')],
  ];
  for (const [name, answer] of cases) {
    const url = await serve(t, answer);
    assert.deepEqual(await lookupWebVersion({ url, limitMs: 200, logger: quiet }), { version: undefined }, name);
  }
  const closed = await serve(t, () => {});
  assert.deepEqual(await lookupWebVersion({ url: closed.replace(/:\d+\//, ':1/'), limitMs: 200, logger: quiet }), { version: undefined });
});
