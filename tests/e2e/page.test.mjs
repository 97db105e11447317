// The page in the real application: recording both sources with live meters, the ask against a
// chat-completions stand-in, and the first-run download of the speech model from a stand-in.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara and the make_test_model tool), DISPLAY
// and PULSE_SERVER with the test script's sinks "speaker" and "mic_feed". Set KIV_SCREENSHOT_DIR to
// keep pictures of the window in each state.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { writeSpeechLikeWav } from './stand-ins.mjs';
import { poll, prepareApp, sleep, startSession, stopPid } from './webdriver.mjs';

const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT}`;
const SHOTS = process.env.KIV_SCREENSHOT_DIR;
const STAND_IN_ANSWER = 'Stand-in answer: the call covered pricing.\nNext step: send the offer.';
const API_KEY = 'gsk_end_to_end_test_key';
const PAGE_READY_TIMEOUT_MS = 20000;
const TRANSCRIPT_TIMEOUT_MS = 90000;
const SOUND_SECONDS = 8;
const DEFAULT_MODEL = 'meta-llama/llama-4-maverick-17b-128e-instruct';
// The built-in prompt before and after the transcript it quotes.
const PROMPT_HEAD = 'Here is the recent audio transcript from the user\'s computer: "';
const PROMPT_TAIL =
  '"\n\nWhat is the user listening to? What is it about? What do you think about spending your time like this?';

async function startServer(handler) {
  const server = http.createServer(handler);
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections();
        server.close(done);
      }),
  };
}

async function waitForPage(session) {
  await poll(
    () => session.execute('return !!window.__KIV__ && !!document.getElementById("recordButton");').catch(() => false),
    'the page',
    PAGE_READY_TIMEOUT_MS,
  );
}

// What the stand-in received for one ask with the built-in prompt and a screenshot: the model, one
// user message with the prompt around the transcript, then the JPEG of the display, and the token
// cap, as compact JSON with the keys in the order the service documents.
function checkChatRequest(request, transcriptBefore) {
  assert.equal(request.contentType, 'application/json');
  const body = JSON.parse(request.body);
  assert.equal(JSON.stringify(body), request.body, 'compact JSON with standard escapes');
  assert.deepEqual(Object.keys(body), ['model', 'messages', 'max_completion_tokens']);
  assert.equal(body.model, DEFAULT_MODEL);
  assert.equal(body.max_completion_tokens, 500);
  assert.equal(body.messages.length, 1);
  const [message] = body.messages;
  assert.deepEqual(Object.keys(message), ['role', 'content']);
  assert.equal(message.role, 'user');
  assert.deepEqual(
    message.content.map((part) => Object.keys(part)),
    [['type', 'text'], ['type', 'image_url']],
  );
  const [text, image] = message.content;
  assert.equal(text.type, 'text');
  assert.ok(text.text.startsWith(PROMPT_HEAD), text.text.slice(0, 120));
  assert.ok(text.text.endsWith(PROMPT_TAIL), text.text.slice(-120));
  const inserted = text.text.slice(PROMPT_HEAD.length, -PROMPT_TAIL.length);
  // The transcript only grows while the recording runs, so what was read before the ask leads it.
  assert.ok(inserted.startsWith(transcriptBefore), 'the running transcript is in the prompt');
  // Chunks follow one another as "[LABEL] text ", so each tag starts the text or follows a blank.
  assert.match(inserted, /(^| )\[MIC\] /);
  assert.match(inserted, /(^| )\[SYSTEM\] /);
  assert.equal(image.type, 'image_url');
  assert.deepEqual(Object.keys(image.image_url), ['url']);
  assert.ok(image.image_url.url.startsWith('data:image/jpeg;base64,/9j/'), image.image_url.url.slice(0, 40));
  assert.match(image.image_url.url.slice('data:image/jpeg;base64,'.length), /^[A-Za-z0-9+/]+={0,2}$/);
}

const meterTexts = (session) =>
  session.execute(
    'return ["micLevelValue", "systemLevelValue"].map((id) => document.getElementById(id).textContent);',
  );

describe('the page in the real application', { skip: noBuild }, () => {
  let work;
  let model;
  before(async () => {
    await assertCanRun({ tools: ['make_test_model'], programs: ['paplay'], sound: true, ports: [BRIDGE_PORT] });
    work = mkdtempSync(join(tmpdir(), 'kiv-e2e-page-'));
    model = join(work, 'ggml-base.en.bin');
    execFileSync(resolve(buildDir, 'bin/make_test_model'), [model]);
  });
  after(() => work && rmSync(work, { recursive: true, force: true }));

  test('records both sources with live meters, asks the AI and stops', { timeout: 240000 }, async (t) => {
    const defer = cleanups(t);
    const groqRequests = [];
    const groq = await startServer((request, response) => {
      const pieces = [];
      request.on('data', (piece) => pieces.push(piece));
      request.on('end', () => {
        // Decoded as a whole, so a character split between two pieces stays whole.
        const body = Buffer.concat(pieces).toString('utf8');
        groqRequests.push({
          path: request.url,
          authorization: request.headers.authorization,
          contentType: request.headers['content-type'],
          body,
        });
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: STAND_IN_ANSWER } }] }));
      });
    });
    defer(() => groq.close());
    const app = prepareApp(buildDir, { model });
    defer(() => app.remove());
    const session = await startSession({ binary: app.binary, env: { ...app.env, KIV_GROQ_BASE_URL: groq.base }, defer });
    const players = [];
    defer(async () => {
      for (const player of players) await stopPid(player.pid);
    });

    await waitForPage(session);
    assert.equal(await session.visible('#setupModal'), false, 'the model is present');
    await session.screenshot(SHOTS, '1-idle');

    // The key goes in through the page like a person would type it.
    await session.type('#apiKey', API_KEY);
    await session.click('#saveApiKeyBtn');
    await poll(async () => (await session.text('#apiStatus')) === 'API key saved.', 'the saved key', 10000);

    await session.click('#recordButton');
    await poll(async () => (await session.text('#recordButton')) === 'Stop Recording', 'the recording state', 15000);
    assert.equal(await session.text('#status'), 'Recording...');

    const sound = join(work, 'speech.wav');
    writeSpeechLikeWav(sound, SOUND_SECONDS);
    for (const device of ['speaker', 'mic_feed']) {
      players.push(spawn('paplay', [`--device=${device}`, sound], { stdio: 'ignore' }));
    }

    // Both meters move while the sound plays.
    const moved = [false, false];
    await poll(
      async () => {
        const texts = await meterTexts(session);
        texts.forEach((text, index) => {
          if (text !== '-60.0 dB') moved[index] = true;
        });
        return moved[0] && moved[1];
      },
      'both meters to move',
      (SOUND_SECONDS + 5) * 1000,
    );
    await session.screenshot(SHOTS, '2-recording');

    const transcript = await poll(
      async () => {
        const text = await fetch(`${BRIDGE}/kiv/transcript`).then((response) => response.text(), () => '');
        return text.includes('[MIC] ') && text.includes('[SYSTEM] ') ? text : false;
      },
      'a transcript with both sources',
      TRANSCRIPT_TIMEOUT_MS,
    );
    assert.ok(transcript.length > 0);

    await session.click('#questionButton');
    await poll(async () => (await session.text('#status')) === 'Analysis complete.', 'the answer', 60000);
    assert.equal(await session.text('#transcription'), `AI Response:${STAND_IN_ANSWER}`);
    assert.equal(await session.execute('return document.getElementById("questionButton").disabled;'), false);
    assert.equal(groqRequests.length, 1);
    assert.equal(groqRequests[0].path, '/openai/v1/chat/completions');
    assert.equal(groqRequests[0].authorization, `Bearer ${API_KEY}`);
    checkChatRequest(groqRequests[0], transcript);
    await session.screenshot(SHOTS, '3-answer');

    await session.click('#recordButton');
    await poll(async () => (await session.text('#status')) === 'Recording stopped.', 'the stop', 15000);
    assert.equal(await session.text('#recordButton'), 'Start Recording Audio');
    assert.deepEqual(await meterTexts(session), ['-60.0 dB', '-60.0 dB']);
    await session.screenshot(SHOTS, '4-stopped');
  });

  test('without a model the first-run screen downloads it with progress', { timeout: 180000 }, async (t) => {
    const defer = cleanups(t);
    const modelBytes = readFileSync(model);
    const pieces = 20;
    // The stand-in sends the model in pieces with pauses, so the progress bar has time to show.
    const hub = await startServer(async (request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': modelBytes.length });
      const size = Math.ceil(modelBytes.length / pieces);
      for (let offset = 0; offset < modelBytes.length; offset += size) {
        if (!response.write(modelBytes.subarray(offset, offset + size))) {
          await new Promise((done) => response.once('drain', done));
        }
        await sleep(150);
      }
      response.end();
    });
    defer(() => hub.close());
    const app = prepareApp(buildDir);
    defer(() => app.remove());
    const session = await startSession({
      binary: app.binary,
      env: { ...app.env, KIV_MODEL_URL: `${hub.base}/ggml-base.en.bin` },
      defer,
    });

    await waitForPage(session);
    await poll(() => session.visible('#downloadModelBtn'), 'the first-run screen', PAGE_READY_TIMEOUT_MS);
    assert.equal(await session.visible('#recordButton'), false, 'the main view is hidden');
    await session.screenshot(SHOTS, '5-first-run');

    await session.click('#downloadModelBtn');
    const progress = await poll(
      async () => {
        const [text, width] = await session.execute(
          'return [document.getElementById("progressText").textContent, document.getElementById("progressBar").style.width];',
        );
        return /^Downloading\.\.\. \d+%$/.test(text) && width !== '0%' ? { text, width } : false;
      },
      'a progress event',
      30000,
    );
    assert.equal(progress.width, `${progress.text.slice('Downloading... '.length)}`);
    await session.screenshot(SHOTS, '6-downloading');

    await poll(async () => (await session.text('#progressText')) === '✅ Download complete!', 'the completion', 60000);
    await poll(() => session.visible('#recordButton'), 'the main view', 10000);
    assert.equal(await session.visible('#setupModal'), false);
    assert.equal(statSync(app.modelPath).size, modelBytes.length);
    await session.screenshot(SHOTS, '7-after-download');
  });
});
