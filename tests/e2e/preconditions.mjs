// What the end-to-end tests need of the machine, checked before a test starts anything, so that a
// missing piece fails the test at once with its name (instead of a session that never opens and
// a time-out), and the clean-ups that every test registers as it goes.

import { execFile } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { connect, createServer } from 'node:net';
import { delimiter, join, resolve } from 'node:path';

export const DRIVER = '/usr/bin/WebKitWebDriver';
// The page talks to the bridge on its default port only.
export const BRIDGE_PORT = 5010;
const PROBE_TIMEOUT_MS = 3000;

export const buildDir = process.env.KIV_BUILD_DIR;
// The `skip` option of every end-to-end test: a run of the page tests alone sets no build folder.
export const noBuild = !buildDir && 'KIV_BUILD_DIR is not set (it names the build folder holding bin/tesmara)';

const executable = (path) => {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

const onPath = (program) =>
  (process.env.PATH ?? '').split(delimiter).some((folder) => folder && executable(join(folder, program)));

// Resolves to null when a stream socket at `path` accepts a connection, else to the reason.
const socketAnswers = (path) =>
  new Promise((done) => {
    const socket = connect(path);
    socket.setTimeout(PROBE_TIMEOUT_MS, () => {
      socket.destroy();
      done('no answer');
    });
    socket.once('connect', () => {
      socket.destroy();
      done(null);
    });
    socket.once('error', (error) => done(error.code ?? error.message));
  });

const run = (file, args) =>
  new Promise((done) => {
    execFile(file, args, { timeout: PROBE_TIMEOUT_MS, encoding: 'utf8' }, (error, stdout, stderr) =>
      done({ ok: !error, stdout, stderr: (stderr.trim() || String(error?.message ?? '')).split('\n')[0] }),
    );
  });

const portFree = (port) =>
  new Promise((done) => {
    const server = createServer();
    server.once('error', (error) => done(error.code));
    server.listen(port, '127.0.0.1', () => server.close(() => done(null)));
  });

async function displayProblem() {
  const display = process.env.DISPLAY;
  if (!display) return 'an X display: DISPLAY is not set (scripts/test starts Xvfb)';
  const local = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(display);
  if (!local) return null;  // a remote display is taken as it is
  const socket = `/tmp/.X11-unix/X${local[1]}`;
  const problem = await socketAnswers(socket);
  return problem && `the X display DISPLAY=${display} (${socket}: ${problem})`;
}

async function soundProblem() {
  const server = process.env.PULSE_SERVER;
  if (!server) return 'a PulseAudio server: PULSE_SERVER is not set (scripts/lib/services.sh starts one)';
  if (!onPath('pactl')) return 'pactl on PATH (scripts/bootstrap installs pulseaudio-utils)';
  const sinks = await run('pactl', ['list', 'short', 'sinks']);
  if (!sinks.ok) return `the PulseAudio server PULSE_SERVER=${server} (${sinks.stderr})`;
  const names = sinks.stdout.split('\n').map((line) => line.split('\t')[1]);
  const absent = ['speaker', 'mic_feed'].filter((sink) => !names.includes(sink));
  return absent.length ? `the PulseAudio sinks ${absent.join(' and ')} (scripts/lib/services.sh makes them)` : null;
}

async function keyringProblem() {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) return 'a D-Bus session: DBUS_SESSION_BUS_ADDRESS is not set';
  const owner = await run('dbus-send', [
    '--session', '--print-reply', `--reply-timeout=${PROBE_TIMEOUT_MS}`, '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets',
  ]);
  if (!owner.ok) return `the D-Bus session bus (${owner.stderr})`;
  return /boolean true/.test(owner.stdout)
    ? null
    : 'a Secret Service on the session bus (gnome-keyring; scripts/lib/services.sh starts one)';
}

// Fails at once, naming everything missing, unless the machine has what a test needs: always the
// built application and a working X display; `driver` WebKitWebDriver, `tools` further programs of
// the build folder, `programs` ones on PATH, `sound` the test script's PulseAudio server with its
// sinks, `keyring` a Secret Service on the session bus, `ports` loopback ports that must be free.
export async function assertCanRun({
  driver = true, tools = [], programs = [], sound = false, keyring = false, ports = [],
} = {}) {
  const missing = [];
  if (!buildDir) missing.push('KIV_BUILD_DIR (the build folder holding bin/tesmara)');
  for (const tool of ['tesmara', ...tools]) {
    const path = resolve(buildDir ?? '.', 'bin', tool);
    if (buildDir && !executable(path)) missing.push(`${path} (build it: cmake --build ${buildDir})`);
  }
  if (driver && !executable(DRIVER)) missing.push(`${DRIVER} (scripts/bootstrap installs webkit2gtk-driver)`);
  for (const program of programs) if (!onPath(program)) missing.push(`${program} on PATH`);
  const problems = await Promise.all([
    displayProblem(),
    sound ? soundProblem() : null,
    keyring ? keyringProblem() : null,
    ...ports.map(async (port) => {
      const taken = await portFree(port);
      return taken && `the loopback port 127.0.0.1:${port}, which is in use (${taken}); close the program that holds it`;
    }),
  ]);
  missing.push(...problems.filter(Boolean));
  if (missing.length > 0) throw new Error(`the test cannot run; missing: ${missing.join('; ')}`);
}

// The clean-ups of one test: each is registered as soon as what it undoes exists, before the next
// step that can fail, and all run in reverse order when the test ends, however it ends (a failed
// step, a time-out). A clean-up that fails is reported and the others still run.
export function cleanups(t) {
  const steps = [];
  t.after(async () => {
    const errors = [];
    for (const step of steps.reverse()) {
      try {
        await step();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length > 0) throw new AggregateError(errors, 'a clean-up failed');
  });
  return (step) => steps.push(step);
}
