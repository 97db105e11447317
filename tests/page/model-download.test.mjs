import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP, startSuite } from './helpers/harness.mjs';

const DOWNLOAD_EVENTS = ['model-download-progress', 'model-download-complete'];

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite.close();
});

async function openWithoutModel(commands = {}) {
  const h = await suite.open({ commands: { check_model_status: { value: false }, download_model: { defer: true }, ...commands } });
  await h.waitForStartup();
  return h;
}

const screen = (h) =>
  h.page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && getComputedStyle(el).display !== 'none';
    };
    return {
      modal: shown('setupModal'),
      main: shown('container'),
      button: shown('downloadModelBtn') ? document.getElementById('downloadModelBtn').textContent : null,
      progress: shown('downloadProgress'),
      bar: document.getElementById('progressBar')?.style.width,
      text: document.getElementById('progressText')?.textContent,
      colour: document.getElementById('progressText') && getComputedStyle(document.getElementById('progressText')).color,
    };
  });

const handlerCounts = async (h) => Promise.all(DOWNLOAD_EVENTS.map((name) => h.handlerCount(name)));

test('the first-run screen shows only while the model is missing, with start-up going on behind it', async () => {
  const present = await suite.open({ commands: { check_model_status: { value: true } } });
  await present.waitForStartup();
  assert.equal((await screen(present)).modal, false);
  assert.equal(await present.page.isVisible('#recordButton'), true);

  const h = await openWithoutModel({
    get_crm_integration_enabled: { value: true },
    get_crm_provider: { value: 'SALESFORCE' },
    get_crm_object_type: { value: 'Case' },
  });
  assert.deepEqual(await screen(h), {
    modal: true,
    main: false,
    button: 'Download AI Model',
    progress: false,
    bar: '0%',
    text: 'Starting download...',
    colour: 'rgb(136, 136, 136)',
  });
  // The screen's elements in document order with the looks set on them, as the user sees them.
  const layout = await h.page.$$eval('#setupContent *', (elements) =>
    elements.map((el) => {
      const looks = ['display', 'width', 'height', 'margin', 'marginTop', 'padding', 'backgroundColor', 'color',
        'fontSize', 'textAlign', 'borderRadius', 'overflow', 'transition']
        .filter((name) => el.style[name] !== '')
        .map((name) => `${name} ${el.style[name]}`)
        .join(', ');
      return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${looks ? ` (${looks})` : ''}`;
    }),
  );
  assert.deepEqual(layout, [
    'h3',
    'p',
    'p (color rgb(136, 136, 136))',
    'div (margin 20px 0px, marginTop 20px)',
    'button#downloadModelBtn (width 100%, margin 5px 0px, marginTop 5px, padding 15px)',
    'div#downloadProgress (display none)',
    'div (height 20px, margin 20px 0px, marginTop 20px, backgroundColor rgb(26, 26, 26), borderRadius 10px, overflow hidden)',
    'div#progressBar (width 0%, height 100%, backgroundColor rgb(74, 158, 255), transition width 0.3s)',
    'div#progressText (color rgb(136, 136, 136), textAlign center)',
    'p (marginTop 20px, color rgb(102, 102, 102), fontSize 12px)',
  ]);
  assert.equal(await h.page.$eval('#downloadModelBtn', (el) => el.getAttribute('onclick')), 'startModelDownload()');
  const texts = await h.page.$eval('#setupModal', (el) => el.innerText);
  for (const line of [
    'Tesmara',
    'First-Time Setup',
    'Tesmara needs to download the AI model for audio transcription.',
    'This is a one-time download of approximately 150MB.',
    "The model will be downloaded from Hugging Face's official repository.",
  ]) {
    assert.ok(texts.includes(line), line);
  }
  // The CRM indicator was loaded behind the screen.
  assert.equal(await h.text('#crmStatusText'), 'CRM Integration: Enabled (SALESFORCE - Case)');
  // The backdrop does nothing.
  await h.page.mouse.click(5, 5);
  assert.equal((await screen(h)).modal, true);
});

test('a download registers its handlers first, follows progress and closes 2000 ms after completing', async () => {
  const h = await openWithoutModel();
  await h.page.click('#downloadModelBtn');
  await h.waitForInvoke('download_model');
  const calls = (await h.calls()).map((call) => `${call.kind} ${call.name}`);
  assert.deepEqual(calls.slice(-3), [
    'listen model-download-progress',
    'listen model-download-complete',
    'invoke download_model',
  ]);
  let shown = await screen(h);
  assert.equal(shown.button, null);
  assert.equal(shown.progress, true);
  assert.equal(shown.text, 'Starting download...');

  await h.emit('model-download-progress', 37);
  shown = await screen(h);
  assert.equal(shown.bar, '37%');
  assert.equal(shown.text, 'Downloading... 37%');

  await h.emit('model-download-progress', 100);
  await h.emit('model-download-complete');
  shown = await screen(h);
  assert.equal(shown.text, '✅ Download complete!');
  assert.equal(shown.colour, 'rgb(74, 255, 74)');
  await h.settle('download_model', { value: null });
  await h.page.clock.runFor(1999);
  assert.equal((await screen(h)).modal, true);
  await h.page.clock.runFor(1);
  shown = await screen(h);
  assert.equal(shown.modal, false);
  assert.equal(shown.main, true);
  assert.equal(await h.page.$eval('#container', (el) => el.style.display), 'block');
  assert.deepEqual(await handlerCounts(h), [0, 0]);
});

test('a download without a known size goes from the start text straight to complete', async () => {
  const h = await openWithoutModel();
  await h.page.click('#downloadModelBtn');
  await h.waitForInvoke('download_model');
  await h.emit('model-download-complete');
  const shown = await screen(h);
  assert.equal(shown.bar, '0%');
  assert.equal(shown.text, '✅ Download complete!');
});

test('a failed download offers a retry, and both attempts close together after completing', async () => {
  const h = await openWithoutModel();
  await h.page.click('#downloadModelBtn');
  await h.waitForInvoke('download_model');
  await h.emit('model-download-progress', 12);
  await h.settle('download_model', { error: `Failed to download model: HTTP 404 ${MARKUP}` });
  await h.waitFor(() => document.getElementById('downloadModelBtn').style.display === 'block', 'the retry button');
  let shown = await screen(h);
  assert.equal(shown.text, `❌ Download failed: Failed to download model: HTTP 404 ${MARKUP}`);
  assert.equal(await h.page.$$eval('#progressText *', (els) => els.length), 0, 'the error stays text');
  assert.equal(shown.colour, 'rgb(255, 74, 74)');
  assert.equal(shown.button, 'Retry Download');
  assert.equal(shown.bar, '12%');
  assert.equal(shown.modal, true);
  assert.deepEqual(await handlerCounts(h), [1, 1], 'the failed attempt keeps its handlers');

  await h.page.click('#downloadModelBtn');
  await h.waitFor(() => window.__harness.calls.filter((c) => c.name === 'download_model').length === 2, 'the retry');
  shown = await screen(h);
  assert.equal(shown.button, null);
  assert.equal(shown.text, `❌ Download failed: Failed to download model: HTTP 404 ${MARKUP}`, 'kept until progress');
  assert.deepEqual(await handlerCounts(h), [2, 2]);

  await h.emit('model-download-progress', 64);
  shown = await screen(h);
  assert.equal(shown.bar, '64%');
  assert.equal(shown.text, 'Downloading... 64%');
  await h.emit('model-download-complete');
  await h.page.clock.runFor(2000);
  shown = await screen(h);
  assert.equal(shown.modal, false);
  assert.equal(shown.main, true);
  assert.deepEqual(await handlerCounts(h), [0, 0]);
});
