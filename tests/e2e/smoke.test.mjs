// Drives the real application through WebKitWebDriver under the display the test script set up:
// the window opens on the embedded page and the page's script object reaches the native side.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara) and DISPLAY.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { DRIVER, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { descendantsOf, freePort, sleep, stopPid } from './webdriver.mjs';

const DEFAULT_MODEL = 'meta-llama/llama-4-maverick-17b-128e-instruct';
const START_TIMEOUT_MS = 20000;
const CALL_TIMEOUT_MS = 30000;

test('the real window serves the page and answers commands', { timeout: 120000, skip: noBuild }, async (t) => {
  await assertCanRun({ programs: ['xwininfo'] });
  const defer = cleanups(t);
  const binary = resolve(buildDir, 'bin/tesmara');
  const home = mkdtempSync(join(tmpdir(), 'kiv-e2e-'));
  defer(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }));
  for (const folder of ['config', 'data', 'cache']) mkdirSync(join(home, folder));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;

  const driver = spawn(DRIVER, [`--port=${port}`], {
    env: {
      ...process.env,
      KIV_WEBDRIVER: '1',
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      // The application chooses whisper's wait policy itself when neither variable is set.
      OMP_WAIT_POLICY: undefined,
      GOMP_SPINCOUNT: undefined,
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const appPids = new Set();
  defer(async () => {
    // Closing the session ends the application; its helpers follow within moments. When a step
    // failed before that, they still run below the driver.
    for (const pid of new Set([...appPids, ...descendantsOf(driver.pid)])) await stopPid(pid, 3000);
    await stopPid(driver.pid);
  });

  const call = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // An application that failed to start leaves the driver without a window; no call waits for
      // it forever.
      signal: AbortSignal.timeout(CALL_TIMEOUT_MS),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
    return answer.value;
  };

  // The driver needs a moment to listen.
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    try {
      await call('GET', '/status');
      break;
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await sleep(100);
    }
  }

  const session = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } },
    },
  });
  const id = session.sessionId;
  const execute = (script) => call('POST', `/session/${id}/execute/sync`, { script, args: [] });

  // The window itself, as the display sees it: title, WM_CLASS (matches kiv.system.desktop) and
  // its inner size.
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert.match(tree, /"Tesmara": \("kiv\.system" "kiv\.system"\)\s+800x600\+/);

  const url = await call('GET', `/session/${id}/url`);
  assert.equal(url, 'kiv://localhost/index.html');
  assert.equal(await execute('return document.documentElement.outerHTML.length > 0;'), true);
  const page = readFileSync(new URL('../../src/index.html', import.meta.url), 'utf8');
  const pageTitle = /<title>([^<]*)<\/title>/.exec(page)?.[1] ?? '';
  assert.equal(await call('GET', `/session/${id}/title`), pageTitle);
  assert.equal(await execute("return typeof window.__KIV__.invoke;"), 'function');
  assert.equal(
    await execute("return await window.__KIV__.invoke('get_groq_model');"),
    DEFAULT_MODEL);

  for (const pid of descendantsOf(driver.pid)) appPids.add(pid);

  // Started without a wait policy, the application sets the passive one for whisper's workers
  // and executes itself again under the same process id, so its environment shows it.
  const exe = realpathSync(binary);
  const app = [...appPids].find((pid) => {
    try {
      return realpathSync(`/proc/${pid}/exe`) === exe;
    } catch {
      return false;  // a helper that has ended since
    }
  });
  assert.ok(app, `no process of ${exe} below the driver`);
  const environ = readFileSync(`/proc/${app}/environ`, 'utf8').split('\0');
  const omp = environ.filter((entry) => entry.startsWith('OMP_')).join(' ') || 'no OMP_ variable';
  assert.ok(environ.includes('OMP_WAIT_POLICY=passive'), `the application's environment: ${omp}`);
  await call('DELETE', `/session/${id}`);
});
