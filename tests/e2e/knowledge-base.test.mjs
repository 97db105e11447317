// The knowledge base in the real application: the page's commands add, list, search and remove
// documents in a kb.sqlite under XDG_DATA_HOME, and what was stored is there again after a
// restart.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara) and DISPLAY.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { invoke } from './stand-ins.mjs';
import { poll, prepareApp, startSession } from './webdriver.mjs';

async function openApp(app, defer) {
  const session = await startSession({ binary: app.binary, env: app.env, defer });
  await poll(() => session.execute('return !!window.__KIV__;').catch(() => false), 'the page', 20000);
  return session;
}

test('the knowledge-base commands work on a real store and it outlives the run', {
  timeout: 120000,
  skip: noBuild,
}, async (t) => {
  await assertCanRun({ ports: [BRIDGE_PORT] });
  const defer = cleanups(t);
  const app = prepareApp(buildDir);
  defer(() => app.remove());
  const store = join(app.env.XDG_DATA_HOME, 'Tesmara', 'rag_store');

  let session = await openApp(app, defer);
  try {
    assert.deepEqual(await invoke(session, 'rag_status'), {
      value: { chunk_count: 0, doc_count: 0, last_indexed: 'Not implemented yet', rag_enabled: false },
    });
    assert.ok(existsSync(join(store, 'kb.sqlite')));
    assert.equal(readFileSync(join(store, 'config.json'), 'utf8').length, 151);

    const files = [
      { name: 'pricing.md', content: 'The basic plan costs 10 EUR a month.' },
      { name: 'support.md', content: 'Support answers within one day.' },
      { name: 'again.md', content: 'The basic plan costs 10 EUR a month.' },
      { name: 'no content' },
    ];
    assert.deepEqual(await invoke(session, 'rag_add_files_with_content', { files }), { value: 2 });
    const listed = await invoke(session, 'rag_list_files');
    assert.deepEqual(
      listed.value.map((entry) => [entry.title, entry.path, entry.size]).sort(),
      [['pricing.md', 'pricing.md', 36], ['support.md', 'support.md', 31]],
    );
    assert.deepEqual(Object.keys(listed.value[0]), ['id', 'path', 'size', 'title']);
    assert.deepEqual(await invoke(session, 'test_rag_search', { query: '[MIC] what does the plan COST' }), {
      value: ['The basic plan costs 10 EUR a month.'],
    });
    const support = listed.value.find((entry) => entry.title === 'support.md');
    assert.deepEqual(await invoke(session, 'rag_delete_file', { id: support.id }), { value: null });
    assert.deepEqual(await invoke(session, 'rag_build_index'), { value: null });
    assert.deepEqual(await invoke(session, 'test_rag_search', { query: 'support' }), { value: [] });
    assert.match((await invoke(session, 'rag_delete_file', { id: 1.5 })).error, /invalid args `id`/);
  } finally {
    await session.stop();
  }

  // A second start loads what the first one stored.
  session = await openApp(app, defer);
  try {
    const listed = await invoke(session, 'rag_list_files');
    assert.deepEqual(listed.value.map((entry) => entry.title), ['pricing.md']);
    assert.deepEqual(await invoke(session, 'test_rag_search', { query: 'basic' }), {
      value: ['The basic plan costs 10 EUR a month.'],
    });
  } finally {
    await session.stop();
  }
});
