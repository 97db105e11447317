// The installed program gets its speech model: `cmake --install` into a temporary prefix puts
// tesmara in <prefix>/bin with no resources/ beside it, and an ordinary user (not root, who could
// write anywhere) runs its first-run download from a local stand-in. The model must land in the
// user's $XDG_DATA_HOME/Tesmara/models/, and nothing may be written under the prefix.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara and the make_test_model tool), DISPLAY,
// and root (to hand the run to the unprivileged account "nobody"), where that account can start the
// web view's sandbox; skipped otherwise.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { poll, sleep, startSession } from './webdriver.mjs';

const PROBE_TIMEOUT_MS = 5000;
const PAGE_READY_TIMEOUT_MS = 20000;
const DOWNLOAD_TIMEOUT_MS = 60000;
const PIECES = 10;
const PIECE_PAUSE_MS = 100;

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

function account(name) {
  const line = readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .find((entry) => entry.startsWith(`${name}:`));
  if (!line) return null;
  const [, , uid, gid] = line.split(':');
  return { uid: Number(uid), gid: Number(gid) };
}

// The web view starts its helper processes in a bubblewrap sandbox, which an ordinary account can
// set up only where the kernel lets it make namespaces (containers and hardened kernels may not).
function sandboxProblem(user) {
  const probe = spawnSync(
    'setpriv',
    [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--',
      'bwrap', '--ro-bind', '/', '/', '--dev', '/dev', '--proc', '/proc',
      '--unshare-pid', '--unshare-ipc', '--unshare-uts', '--unshare-net', '--', 'true'],
    { encoding: 'utf8', timeout: PROBE_TIMEOUT_MS },
  );
  if (probe.status === 0) return false;
  const why = probe.error?.message ?? (probe.stderr.trim() || `exit status ${probe.status}`);
  return `the web view's sandbox cannot start for the account "nobody" on this machine: ${why}`;
}

const user = isRoot ? account('nobody') : null;
const skip =
  noBuild ||
  (!isRoot && 'needs root to run as another account') ||
  (!user && 'the account "nobody" does not exist') ||
  sandboxProblem(user);

describe('the installed program', { skip }, () => {
  let work;
  let model;
  before(async () => {
    await assertCanRun({ tools: ['make_test_model'], programs: ['cmake', 'setpriv'], ports: [BRIDGE_PORT] });
    work = mkdtempSync(join(tmpdir(), 'kiv-e2e-installed-'));
    // The unprivileged account must be able to reach the prefix and its own home below it.
    chmodSync(work, 0o755);
    model = join(work, 'ggml-base.en.bin');
    execFileSync(resolve(buildDir, 'bin/make_test_model'), [model]);
  });
  after(() => work && rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }));

  test('downloads its model into the user data folder as an ordinary user', { timeout: 180000 }, async (t) => {
    const defer = cleanups(t);
    const prefix = join(work, 'prefix');
    execFileSync('cmake', ['--install', resolve(buildDir), '--prefix', prefix], { stdio: 'ignore' });
    const installed = join(prefix, 'bin', 'tesmara');
    assert.ok(statSync(installed).isFile(), 'the executable is installed');
    assert.equal(existsSync(join(prefix, 'bin', 'resources')), false, 'no resources/ beside it');

    // The user's own home with its XDG folders, and a runtime folder of its own.
    const home = join(work, 'home');
    const env = {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
    };
    for (const folder of [home, ...Object.values(env).slice(1), join(home, 'Documents')]) {
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      chownSync(folder, user.uid, user.gid);
    }

    // The driver (root) starts this launcher, which hands the program to the user. Root's private
    // session bus and sound server do not accept another account (the web engine's sandbox would
    // even fail to map the sound server's socket), so the program gets neither: no bus that could
    // start helper services, and no sound server started on its behalf, since the first-run
    // download needs no audio and nothing may outlive the test.
    const pulseConfig = join(work, 'pulse-client.conf');
    writeFileSync(pulseConfig, 'autospawn = no\n', { mode: 0o644 });
    const launcher = join(work, 'run-as-user');
    writeFileSync(
      launcher,
      [
        '#!/bin/sh',
        `exec setpriv --reuid=${user.uid} --regid=${user.gid} --clear-groups -- \\`,
        '  env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH \\',
        `  PULSE_CLIENTCONFIG='${pulseConfig}' DBUS_SESSION_BUS_ADDRESS='unix:path=${join(home, 'no-bus')}' \\`,
        `  ${Object.entries(env).map(([name, value]) => `${name}='${value}'`).join(' ')} \\`,
        `  '${installed}' "$@"`,
        '',
      ].join('\n'),
      { mode: 0o755 },
    );

    const modelBytes = readFileSync(model);
    // The stand-in sends the model in pieces with pauses, so the progress bar has time to show.
    const hub = http.createServer(async (request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': modelBytes.length });
      const size = Math.ceil(modelBytes.length / PIECES);
      for (let offset = 0; offset < modelBytes.length; offset += size) {
        if (!response.write(modelBytes.subarray(offset, offset + size))) {
          await new Promise((done) => response.once('drain', done));
        }
        await sleep(PIECE_PAUSE_MS);
      }
      response.end();
    });
    await new Promise((done) => hub.listen(0, '127.0.0.1', done));
    defer(() => {
      hub.closeAllConnections();
      return new Promise((done) => hub.close(done));
    });
    const hubBase = `http://127.0.0.1:${hub.address().port}`;

    // The user's folders are set by the launcher alone: the driver runs as root and would
    // otherwise create its own files in them.
    const session = await startSession({
      binary: launcher,
      env: { KIV_MODEL_URL: `${hubBase}/ggml-base.en.bin` },
      defer,
    });

    await poll(
      () => session.execute('return !!window.__KIV__ && !!document.getElementById("recordButton");').catch(() => false),
      'the page',
      PAGE_READY_TIMEOUT_MS,
    );
    await poll(() => session.visible('#downloadModelBtn'), 'the first-run screen', PAGE_READY_TIMEOUT_MS);
    await session.click('#downloadModelBtn');
    await poll(
      async () => (await session.text('#progressText')) === '✅ Download complete!',
      'the completion',
      DOWNLOAD_TIMEOUT_MS,
    );
    await poll(() => session.visible('#recordButton'), 'the main view', 10000);

    const placed = join(env.XDG_DATA_HOME, 'Tesmara', 'models', 'ggml-base.en.bin');
    const info = statSync(placed);
    assert.equal(info.size, modelBytes.length);
    assert.ok(readFileSync(placed).equals(modelBytes), 'the model arrived whole');
    assert.equal(info.uid, user.uid, 'the user wrote it');
    assert.equal(existsSync(`${placed}.part`), false);
    assert.equal(existsSync(join(prefix, 'bin', 'resources')), false, 'nothing written beside the executable');
  });
});
