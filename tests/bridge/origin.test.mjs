// The bridge from a real browser: a page on another local origin must neither read the transcript
// nor start a recording, and neither may a link opened from another program (a mail, a chat). The bridge runs for real (bridge_probe) with stand-in operations; the
// probe prints every event it emits, so a started recording would show on its output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS } from '../page/helpers/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const testsRoot = path.resolve(here, '..');
const buildDir = path.resolve(testsRoot, process.env.KIV_BUILD_DIR || '../build-test');
const PROBE = path.join(buildDir, 'bin', 'bridge_probe');
const START_TIMEOUT_MS = 10000;
const SETTLE_MS = 500;

let probe;
let probeOutput = '';
let bridge;
let site;
let siteUrl;
let browser;
let profileDir;

function startProbe() {
  return new Promise((resolve, reject) => {
    probe = spawn(PROBE, [], { env: { ...process.env, BRIDGE_PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('bridge_probe did not report its port')), START_TIMEOUT_MS);
    probe.on('error', reject);
    probe.stdout.setEncoding('utf8');
    probe.stdout.on('data', (chunk) => {
      probeOutput += chunk;
      const match = /^port (\d+)$/m.exec(probeOutput);
      if (match) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${match[1]}`);
      }
    });
  });
}

// A local page on an origin of its own.
function startSite() {
  return new Promise((resolve) => {
    site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>other local page</title><p>hello</p>');
    });
    site.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${site.address().port}/`));
  });
}

// A request as a local program sends it: no Origin, no Sec-Fetch-Site.
function plainGet(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const events = () => probeOutput.split('\n').filter((line) => line.startsWith('event '));

before(async () => {
  assert.ok(fs.existsSync(PROBE), `${PROBE} is missing; build the bridge_probe target first`);
  bridge = await startProbe();
  siteUrl = await startSite();
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-origin-'));
  browser = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (site) site.close();
  if (probe) probe.kill('SIGTERM');
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

test('a page on another local origin cannot read the transcript', async () => {
  const page = await browser.newPage();
  await page.goto(siteUrl);
  const outcome = await page.evaluate(async (url) => {
    const results = {};
    try {
      const res = await fetch(url);
      results.cors = { status: res.status, body: await res.text() };
    } catch (error) {
      results.cors = { error: String(error) };
    }
    const opaque = await fetch(url, { mode: 'no-cors' });
    results.noCors = { type: opaque.type, body: await opaque.text() };
    return results;
  }, `${bridge}/kiv/transcript`);
  await page.close();

  assert.ok(outcome.cors.error, `the fetch should fail, got ${JSON.stringify(outcome.cors)}`);
  assert.equal(outcome.noCors.type, 'opaque');
  assert.equal(outcome.noCors.body, '');
  // A local program still reads it.
  assert.deepEqual(await plainGet(`${bridge}/kiv/transcript`), { status: 200, body: '[MIC] private words\n' });
});

test('a page on another local origin cannot start a recording with an image or a fetch', async () => {
  const page = await browser.newPage();
  await page.goto(siteUrl);
  const loaded = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('load');
        img.onerror = () => resolve('error');
        img.src = url;
      }),
    `${bridge}/kiv/start`,
  );
  await page.evaluate((url) => fetch(url, { mode: 'no-cors' }).catch(() => null), `${bridge}/kiv/start`);
  await page.close();
  assert.equal(loaded, 'error');
  await sleep(SETTLE_MS);
  assert.deepEqual(events(), []);

  // The same request from a local program does start one, so the check above can see a start.
  assert.deepEqual(await plainGet(`${bridge}/kiv/start`), { status: 200, body: 'starting' });
  await sleep(SETTLE_MS);
  assert.deepEqual(events(), ['event recording-started null']);
});

test('a link opened from another program cannot start a recording or clear the transcript', async () => {
  const before = events().length;
  const page = await browser.newPage();
  // Opened in a fresh tab, as a link from a mail program is: a navigation with Sec-Fetch-Site "none".
  for (const route of ['/kiv/start', '/kiv/clear', '/kiv/transcript']) {
    const response = await page.goto(`${bridge}${route}`);
    assert.equal(response.status(), 403, route);
    assert.equal(await response.text(), 'forbidden', route);
  }
  // The liveness check may still be opened that way.
  const health = await page.goto(`${bridge}/health`);
  assert.equal(health.status(), 200);
  assert.equal(await health.text(), 'ok');
  await page.close();
  await sleep(SETTLE_MS);
  assert.deepEqual(events().slice(before), []);
});
