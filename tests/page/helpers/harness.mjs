// Runs the page in headless Chromium with the native side stood in: a scripted command table and
// an event emitter in place of window.__KIV__, and request routing in place of the local bridge.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE = path.resolve(here, '../../../src/index.html');
export const BRIDGE = 'http://127.0.0.1:5010';
export const CHROMIUM = process.env.KIV_CHROMIUM || '/usr/bin/chromium';
// Headless Chromium that reaches for nothing beyond this machine.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const START_TIME = new Date('2026-01-05T09:00:00Z').getTime();
const POLL_TIMEOUT_MS = 5000;

// Installed in the page before its own script runs. `setup` is plain data:
//   commands: name -> {value} | {error} | {defer: true}; an unknown name rejects like the shell.
//   deferListen: event names whose registrations stay pending until the test releases them.
//   storage: localStorage contents to seed on the first load of this page.
function installStandIn(setup) {
  const handlers = new Map();
  const pendingInvokes = new Map();
  const pendingListens = [];
  const calls = [];
  const commands = { ...setup.commands };

  const settle = (spec, resolve, reject) => {
    if ('error' in spec) reject(spec.error);
    else resolve(spec.value === undefined ? null : spec.value);
  };

  const register = (name, handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    const entry = { handler };
    handlers.get(name).add(entry);
    let removed = false;
    return () => {
      if (!removed) {
        removed = true;
        calls.push({ kind: 'unlisten', name });
        handlers.get(name).delete(entry);
      }
    };
  };

  window.__KIV__ = {
    invoke(name, args) {
      calls.push(args === undefined ? { kind: 'invoke', name } : { kind: 'invoke', name, args });
      const spec = commands[name] ?? { error: `Command ${name} not found` };
      return new Promise((resolve, reject) => {
        if (spec.defer) {
          if (!pendingInvokes.has(name)) pendingInvokes.set(name, []);
          pendingInvokes.get(name).push({ resolve, reject });
        } else {
          settle(spec, resolve, reject);
        }
      });
    },
    listen(name, handler) {
      calls.push({ kind: 'listen', name });
      if ((setup.deferListen || []).includes(name)) {
        return new Promise((resolve) => pendingListens.push({ name, resolve: () => resolve(register(name, handler)) }));
      }
      return Promise.resolve(register(name, handler));
    },
  };

  window.__harness = {
    calls,
    setCommand(name, spec) {
      commands[name] = spec;
    },
    // Settles the oldest pending call of a deferred command.
    settle(name, spec) {
      const waiting = pendingInvokes.get(name);
      if (!waiting || waiting.length === 0) throw new Error(`no pending call of ${name}`);
      const { resolve, reject } = waiting.shift();
      settle(spec, resolve, reject);
    },
    pendingListens: () => pendingListens.map((entry) => entry.name),
    releaseListens() {
      for (const entry of pendingListens.splice(0)) entry.resolve();
    },
    emit(name, payload) {
      for (const entry of [...(handlers.get(name) || [])]) entry.handler({ payload });
    },
    handlerCount: (name) => (handlers.get(name) || new Set()).size,
  };

  if (setup.storage && !sessionStorage.getItem('harness-seeded')) {
    sessionStorage.setItem('harness-seeded', 'yes');
    localStorage.clear();
    for (const [key, value] of Object.entries(setup.storage)) localStorage.setItem(key, value);
  }
}

// The command answers of an ordinary start: a key stored, screenshots on, the model present,
// CRM integration off.
export const DEFAULT_COMMANDS = {
  get_api_key: { value: null },
  save_api_key: { value: null },
  open_external_link: { value: null },
  get_enable_screenshots: { value: true },
  save_enable_screenshots: { value: null },
  clear_transcript: { value: null },
  check_model_status: { value: true },
  download_model: { value: null },
  get_crm_integration_enabled: { value: false },
  get_crm_provider: { value: null },
  get_crm_object_type: { value: null },
  get_custom_prompt: { value: 'Summarise the conversation: {}' },
  get_groq_model: { value: 'meta-llama/llama-4-maverick-17b-128e-instruct' },
  get_rag_enabled: { value: false },
  rag_status: { value: { chunk_count: 0, doc_count: 0, last_indexed: 'Not implemented yet', rag_enabled: false } },
  rag_list_files: { value: [] },
};

// The commands of the start-up sequence in their order: the settings form is loaded before the
// CRM indicator, so the CRM settings are read twice.
export const STARTUP_COMMANDS = [
  'get_api_key',
  'get_enable_screenshots',
  'check_model_status',
  'get_custom_prompt',
  'get_groq_model',
  'get_crm_integration_enabled',
  'get_crm_provider',
  'get_crm_object_type',
  'get_rag_enabled',
  'get_crm_integration_enabled',
  'get_crm_provider',
  'get_crm_object_type',
];

export async function startPageServer() {
  const server = http.createServer((request, response) => {
    if (request.url === '/' || request.url === '/index.html') {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(fs.readFileSync(PAGE_FILE));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 800, height: 600 },
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One browser and one page server per test file; `open` gives each test a fresh page.
export async function startSuite() {
  const server = await startPageServer();
  const browser = await launchBrowser();
  const pages = [];
  return {
    async open(options = {}) {
      const page = await openPage(browser.context, server.url, options);
      pages.push(page.page);
      return page;
    },
    // A page whose start-up has finished: the last start-up command (the indicator's second
    // reading of the CRM settings) has been called and the page has settled.
    async openReady(options = {}) {
      const h = await this.open(options);
      await h.waitForStartup();
      return h;
    },
    async close() {
      for (const page of pages) await page.close().catch(() => {});
      await browser.close();
      await server.close();
    },
  };
}

// Bridge answers: path -> {status, body} | 'abort' | {defer: true}. Deferred requests wait until
// the test calls `answerBridge(path, reply)`.
async function openPage(context, url, options) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  // Alerts are answered at once and kept, in order, for the test to read.
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });

  const setup = {
    commands: { ...DEFAULT_COMMANDS, ...(options.commands || {}) },
    deferListen: options.deferListen || [],
    storage: options.storage || {},
  };
  await page.addInitScript(installStandIn, setup);

  const bridge = { ...(options.bridge || {}) };
  const bridgeRequests = [];
  const deferred = new Map();
  const reply = async (route, answer) => {
    if (answer === 'abort') {
      await route.abort('connectionrefused');
    } else {
      await route.fulfill({
        status: answer.status,
        body: answer.body ?? '',
        headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' },
      });
    }
  };
  await page.route(`${BRIDGE}/**`, async (route) => {
    const request = route.request();
    const target = new URL(request.url()).pathname;
    bridgeRequests.push({ method: request.method(), path: target, headers: await request.allHeaders() });
    const answer = bridge[target] ?? { status: 404, body: 'Not Found' };
    if (answer.defer) {
      if (!deferred.has(target)) deferred.set(target, []);
      deferred.get(target).push(route);
    } else {
      await reply(route, answer);
    }
  });

  // The clock is installed and paused before the page loads, so no timer of the page fires
  // unless a test moves time on.
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(START_TIME + 1000);
  await page.goto(url);

  const harness = {
    page,
    errors,
    consoleErrors,
    dialogs,
    bridgeRequests,
    bridgePaths: () => bridgeRequests.map((entry) => entry.path),
    setBridge(target, answer) {
      bridge[target] = answer;
    },
    async answerBridge(target, answer) {
      await poll(() => (deferred.get(target) || []).length > 0, `a pending ${target} request`);
      await reply(deferred.get(target).shift(), answer);
    },
    calls: () => page.evaluate(() => window.__harness.calls.map((call) => ({ ...call }))),
    // The command calls made after the first `skip` ones, with their arguments.
    async invokeCalls(skip = 0) {
      return (await harness.calls()).filter((call) => call.kind === 'invoke').slice(skip);
    },
    async invokes() {
      return (await harness.calls()).filter((call) => call.kind === 'invoke').map((call) => call.name);
    },
    setCommand: (name, spec) => page.evaluate(([n, s]) => window.__harness.setCommand(n, s), [name, spec]),
    settle: (name, spec) => page.evaluate(([n, s]) => window.__harness.settle(n, s), [name, spec]),
    emit: (name, payload = null) => page.evaluate(([n, p]) => window.__harness.emit(n, p), [name, payload]),
    handlerCount: (name) => page.evaluate((n) => window.__harness.handlerCount(n), name),
    releaseListens: () => page.evaluate(() => window.__harness.releaseListens()),
    pendingListens: () => page.evaluate(() => window.__harness.pendingListens()),
    text: (selector) => page.evaluate((s) => document.querySelector(s).textContent, selector),
    style: (selector, property) =>
      page.evaluate(([s, p]) => document.querySelector(s).style[p], [selector, property]),
    // Waits until the page's promise chains have run: the stand-in answers within microtasks and
    // routed requests within a few event-loop turns.
    async settleDown() {
      for (let i = 0; i < 5; i += 1) {
        await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
      }
    },
    async waitFor(predicate, what, arg) {
      await poll(() => page.evaluate(predicate, arg), what);
    },
    async waitForStatus(text) {
      await poll(async () => (await harness.text('#status')) === text, `status "${text}"`);
    },
    async waitForInvoke(name, count = 1) {
      await poll(
        async () => (await harness.invokes()).filter((called) => called === name).length >= count,
        `${count} call(s) of ${name}`,
      );
    },
    async waitForStartup() {
      await harness.waitForInvoke('get_crm_object_type', 2);
      await harness.settleDown();
    },
  };
  return harness;
}

export async function poll(check, what, timeout = POLL_TIMEOUT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A text that would become elements if it were inserted as markup.
export const MARKUP = '<img src="x" onerror="window.__injected = true"><b>bold</b>';
