// Starts the real application under WebKitWebDriver and drives its window through the WebDriver
// protocol. The application runs from a copy of the executable in a temporary folder, so each run
// has its own "resources" folder beside it (with or without a speech model) and its own HOME and
// XDG folders; nothing of the build folder or the user's settings is touched.
//
// Needs DISPLAY and PULSE_SERVER (the test script starts Xvfb and a private PulseAudio server);
// preconditions.mjs checks them before a test starts.

import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { DRIVER } from './preconditions.mjs';

const DRIVER_START_TIMEOUT_MS = 20000;
const POLL_INTERVAL_MS = 100;
const SCREENSHOT_SETTLE_MS = 700;
const DRIVER_CALL_TIMEOUT_MS = 30000;

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export const freePort = () =>
  new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });

// Every process below `pid`, from /proc: the driver starts the application, which starts the
// engine's helper processes.
export function descendantsOf(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, ppid] of parents) {
      if (ppid === parent) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Waits for a process to leave on its own, then asks it to, then forces it.
export async function stopPid(pid, graceMs = 0) {
  for (let waited = 0; waited < graceMs && alive(pid); waited += POLL_INTERVAL_MS) await sleep(POLL_INTERVAL_MS);
  if (!alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {}
  for (let i = 0; i < 50 && alive(pid); i++) await sleep(POLL_INTERVAL_MS);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

export async function poll(check, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(POLL_INTERVAL_MS);
  }
}

// Lays out a private copy of the application: <root>/bin/tesmara with bin/resources/models, and
// HOME with its XDG folders. `model` is a file to place as the speech model, or null for none.
export function prepareApp(buildDir, { model = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'kiv-e2e-'));
  const bin = join(root, 'bin');
  mkdirSync(join(bin, 'resources', 'models'), { recursive: true });
  const binary = join(bin, 'tesmara');
  copyFileSync(resolve(buildDir, 'bin/tesmara'), binary);
  const home = join(root, 'home');
  for (const folder of ['config', 'data', 'cache', 'Documents']) mkdirSync(join(home, folder), { recursive: true });
  if (model) copyFileSync(model, join(bin, 'resources', 'models', 'ggml-base.en.bin'));
  return {
    root,
    binary,
    modelPath: join(bin, 'resources', 'models', 'ggml-base.en.bin'),
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
    },
    remove: () => rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }),
  };
}

// Starts the driver and one session on `binary`. `env` is added to the driver's environment, which
// the application inherits. `defer` (from cleanups() in preconditions.mjs) takes the session's stop
// as soon as the driver runs, so the driver and the application end with the test even when the
// test ends while the session is still starting.
export async function startSession({ binary, env = {}, defer = null }) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn(DRIVER, [`--port=${port}`], {
    env: { ...process.env, KIV_WEBDRIVER: '1', ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });

  const call = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // An application that ended leaves the driver without a window; no call waits for it forever.
      signal: AbortSignal.timeout(DRIVER_CALL_TIMEOUT_MS),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
    return answer.value;
  };

  let id = null;
  let stopped = false;
  // Runs once: a test may stop the session itself and its clean-up calls this again later, when the
  // driver's process id may belong to another process.
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    const appPids = descendantsOf(driver.pid);
    if (id) {
      await call('DELETE', `/session/${id}`).catch(() => {});
      id = null;
    }
    // Closing the session ends the application; its helpers follow within moments.
    for (const pid of appPids) await stopPid(pid, 3000);
    await stopPid(driver.pid);
  };
  defer?.(stop);

  try {
    await poll(() => call('GET', '/status').then(() => true, () => false), 'WebKitWebDriver', DRIVER_START_TIMEOUT_MS);
    try {
      const session = await call('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
      });
      id = session.sessionId;
    } catch (error) {
      const why = error.name === 'TimeoutError' ? `no answer within ${DRIVER_CALL_TIMEOUT_MS / 1000} s` : error.message;
      throw new Error(
        `WebKitWebDriver could not open a session on ${binary} (${why}); ` +
          'the application\'s own output, if it printed any, is above',
      );
    }
  } catch (error) {
    await stop();
    throw error;
  }

  const execute = (script, args = []) => call('POST', `/session/${id}/execute/sync`, { script, args });
  const element = async (css) => {
    const found = await call('POST', `/session/${id}/element`, { using: 'css selector', value: css });
    return Object.values(found)[0];
  };
  return {
    call,
    execute,
    // A click is aimed at where the element is when the driver looks, so a page still scrolling
    // (the answer box scrolls into view smoothly) would take it somewhere else: wait for the
    // scroll position to settle first.
    async click(css) {
      let last = null;
      for (let i = 0; i < 50; i++) {
        const position = await execute('return window.scrollX + "," + window.scrollY;');
        if (position === last) break;
        last = position;
        await sleep(POLL_INTERVAL_MS);
      }
      await call('POST', `/session/${id}/element/${await element(css)}/click`, {});
    },
    async type(css, text) {
      await call('POST', `/session/${id}/element/${await element(css)}/value`, { text });
    },
    text: (css) => execute('return document.querySelector(arguments[0]).textContent;', [css]),
    visible: (css) =>
      execute(
        'const el = document.querySelector(arguments[0]); return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";',
        [css],
      ),
    // Writes a PNG of the window when `dir` is given; screenshots are for people to look at.
    async screenshot(dir, name) {
      if (!dir) return;
      mkdirSync(dir, { recursive: true });
      // The window is painted a moment after the document changes; a capture taken at once can
      // show the previous frame or an empty one.
      await sleep(SCREENSHOT_SETTLE_MS);
      const png = await call('GET', `/session/${id}/screenshot`);
      writeFileSync(join(dir, `${name}.png`), Buffer.from(png, 'base64'));
    },
    stop,
  };
}
