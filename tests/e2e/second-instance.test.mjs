// A second copy of the real application, started while the first one serves the bridge port, ends
// at start-up: exit status 1, the bind failure on standard error, and not one knowledge-base file
// created or changed.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara) and DISPLAY.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { descendantsOf, freePort, poll, prepareApp, sleep, stopPid } from './webdriver.mjs';

const READY_TIMEOUT_MS = 30000;
const EXIT_TIMEOUT_MS = 30000;
const SETTLE_MS = 300;
const SETTLED_LOOKS = 3;

// Every file under `folder` with its size, modification time and content digest.
function snapshot(folder) {
  if (!existsSync(folder)) return null;
  const files = {};
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(path);
        continue;
      }
      const stat = statSync(path, { bigint: true });
      const digest = createHash('sha256').update(readFileSync(path)).digest('hex');
      files[path.slice(folder.length)] = `${stat.size} ${stat.mtimeNs} ${digest}`;
    }
  };
  walk(folder);
  return files;
}

const healthy = (port) =>
  fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) })
    .then(async (response) => response.status === 200 && (await response.text()) === 'ok')
    .catch(() => false);

// Runs the binary until it exits on its own; its exit code and standard error.
function runToExit(binary, env) {
  return new Promise((done, fail) => {
    const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(async () => {
      await stopPid(child.pid);
      fail(new Error(`the second instance did not exit within ${EXIT_TIMEOUT_MS} ms; stderr: ${stderr}`));
    }, EXIT_TIMEOUT_MS);
    child.on('error', fail);
    child.on('close', (code) => {
      clearTimeout(timer);
      done({ code, stderr });
    });
  });
}

test('a second instance exits 1 with the bind failure and leaves the knowledge base alone', {
  timeout: 120000,
  skip: noBuild,
}, async (t) => {
  await assertCanRun({ driver: false });
  const defer = cleanups(t);
  const app = prepareApp(buildDir);
  defer(() => app.remove());
  const port = await freePort();
  const env = { ...process.env, ...app.env, BRIDGE_PORT: String(port) };
  const store = join(app.env.XDG_DATA_HOME, 'Tesmara', 'rag_store');

  const first = spawn(app.binary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  defer(async () => {
    const helpers = descendantsOf(first.pid);
    await stopPid(first.pid);
    for (const pid of helpers) await stopPid(pid);
  });

  await poll(() => healthy(port), 'the first instance to answer /health', READY_TIMEOUT_MS);
  // The first instance opens its knowledge base just after its bridge; wait until the folder rests
  // (it may hold nothing at all when the knowledge base cannot be opened).
  let before = snapshot(store);
  for (let quiet = 0; quiet < SETTLED_LOOKS; ) {
    await sleep(SETTLE_MS);
    const again = snapshot(store);
    quiet = JSON.stringify(again) === JSON.stringify(before) ? quiet + 1 : 0;
    before = again;
  }

  // The same user's folders as the first instance, and folders of its own where no knowledge base
  // exists yet.
  const ownData = join(app.root, 'other-data');
  mkdirSync(ownData);
  const cases = [
    { name: 'shared folders', env },
    { name: 'own data folder', env: { ...env, XDG_DATA_HOME: ownData } },
  ];
  for (const c of cases) {
    const { code, stderr } = await runToExit(app.binary, c.env);
    assert.equal(code, 1, `${c.name}: ${stderr}`);
    assert.match(
      stderr,
      new RegExp(`^Bridge bind failed on 127\\.0\\.0\\.1:${port}: Address already in use \\(os error 98\\)$`, 'm'),
      c.name,
    );
    assert.doesNotMatch(stderr, /RAG/, c.name);
  }
  assert.deepEqual(snapshot(store), before);
  // Its window made its web-view profile there; the knowledge-base folder must not exist.
  assert.equal(existsSync(join(ownData, 'Tesmara')), false);
  // The first instance still serves.
  assert.equal(await healthy(port), true);
});
