import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP, startSuite } from './helpers/harness.mjs';

const STARTING = { status: 200, body: 'starting' };
const STOPPING = { status: 200, body: 'stopping' };
const LEVEL_EVENTS = ['mic-audio-level', 'system-audio-level'];

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite.close();
});

function openReady(options = {}) {
  return suite.openReady({ bridge: { '/kiv/start': STARTING, '/kiv/stop': STOPPING }, ...options });
}

async function levelHandlers(h) {
  return [await h.handlerCount('mic-audio-level'), await h.handlerCount('system-audio-level')];
}

async function meters(h) {
  return h.page.evaluate(() =>
    ['mic', 'system'].map((name) => ({
      width: document.getElementById(`${name}MeterOverlay`).style.width,
      text: document.getElementById(`${name}LevelValue`).textContent,
    })),
  );
}

async function recordButton(h) {
  return h.page.$eval('#recordButton', (el) => ({ text: el.textContent, recording: el.classList.contains('recording') }));
}

const IDLE = { text: 'Start Recording Audio', recording: false };
const RECORDING = { text: 'Stop Recording', recording: true };
const METERS_AT_REST = [
  { width: '100%', text: '-60.0 dB' },
  { width: '100%', text: '-60.0 dB' },
];

// Lets level registrations that the stand-in holds back complete one by one.
async function releaseAllListens(h) {
  for (let i = 0; i < 4; i += 1) {
    await h.releaseListens();
    await h.settleDown();
  }
}

describe('the record button', () => {
  test('starts and stops a recording with exactly one pair of level handlers', async () => {
    const h = await openReady();
    assert.deepEqual(await recordButton(h), IDLE);
    // At load each overlay covers its whole bar, matching the "-60.0 dB" of the markup.
    const atLoad = await h.page.evaluate(() =>
      ['mic', 'system'].map((name) => {
        const overlay = document.getElementById(`${name}MeterOverlay`).getBoundingClientRect();
        const bar = document.getElementById(`${name}MeterOverlay`).parentElement.getBoundingClientRect();
        return [overlay.width === bar.width && bar.width > 0, document.getElementById(`${name}LevelValue`).textContent];
      }),
    );
    assert.deepEqual(atLoad, [[true, '-60.0 dB'], [true, '-60.0 dB']]);

    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.settleDown();
    assert.deepEqual(await recordButton(h), RECORDING);
    assert.deepEqual(await levelHandlers(h), [1, 1]);

    // The bridge's event repeats what its answer said; nothing visible changes.
    await h.emit('recording-started');
    await h.settleDown();
    assert.deepEqual(await levelHandlers(h), [1, 1]);
    assert.deepEqual(await recordButton(h), RECORDING);

    await h.emit('mic-audio-level', -30);
    await h.emit('system-audio-level', -45);
    assert.deepEqual(await meters(h), [
      { width: '50%', text: '-30.0 dB' },
      { width: '75%', text: '-45.0 dB' },
    ]);

    await h.page.click('#recordButton');
    await h.waitForStatus('Recording stopped.');
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [0, 0]);
    assert.deepEqual(await meters(h), METERS_AT_REST);

    await h.emit('recording-stopped');
    assert.equal(await h.text('#status'), 'Recording stopped.');
    assert.deepEqual(h.bridgePaths(), ['/kiv/start', '/kiv/stop']);
    const start = h.bridgeRequests[0];
    assert.equal(start.method, 'GET');
    assert.deepEqual(h.errors, []);
  });

  test('keeps one pair when the answer and the event arrive while registering', async () => {
    const h = await openReady({ deferListen: LEVEL_EVENTS });
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.emit('recording-started');
    await h.emit('recording-started');
    await releaseAllListens(h);
    assert.deepEqual(await levelHandlers(h), [1, 1]);
    const registrations = (await h.calls()).filter((call) => call.kind === 'listen' && LEVEL_EVENTS.includes(call.name));
    assert.equal(registrations.length, 2);
  });

  test('a stop during the registration leaves no handler behind', async () => {
    const h = await openReady({ deferListen: LEVEL_EVENTS });
    await h.emit('recording-started');
    await h.settleDown();
    await h.emit('recording-stopped');
    await releaseAllListens(h);
    assert.deepEqual(await levelHandlers(h), [0, 0], 'a registration finished after the stop removes itself');

    await h.emit('recording-started');
    await h.settleDown();
    await h.emit('recording-stopped');
    await h.emit('recording-started');
    await releaseAllListens(h);
    assert.deepEqual(await levelHandlers(h), [1, 1], 'the newer recording keeps one pair');
    await h.emit('mic-audio-level', -20);
    await h.emit('system-audio-level', -25);
    assert.deepEqual((await meters(h)).map((meter) => meter.text), ['-20.0 dB', '-25.0 dB'], 'the pair draws');

    await h.emit('recording-stopped');
    await h.emit('mic-audio-level', -10);
    await releaseAllListens(h);
    assert.deepEqual(await levelHandlers(h), [0, 0]);
    assert.deepEqual(await meters(h), METERS_AT_REST);
  });

  test('failed requests end in the idle state with the error', async () => {
    const cases = [
      { answer: { status: 500, body: 'boom' }, status: 'Error: Error: Failed to start recording' },
      { answer: { status: 302, body: '' }, status: 'Error: Error: Failed to start recording' },
      { answer: 'abort', status: /^Error: TypeError: .+/ },
    ];
    for (const { answer, status } of cases) {
      const h = await openReady({ bridge: { '/kiv/start': answer } });
      await h.page.click('#recordButton');
      await h.waitFor(() => document.getElementById('status').textContent.startsWith('Error'), 'the error');
      const shown = await h.text('#status');
      if (typeof status === 'string') assert.equal(shown, status);
      else assert.match(shown, status);
      assert.deepEqual(await recordButton(h), IDLE, JSON.stringify(answer));
      assert.deepEqual(await levelHandlers(h), [0, 0]);
      // The page believes nothing runs, so the next click asks for a start again.
      await h.page.click('#recordButton');
      await h.waitFor(() => document.getElementById('status').textContent.startsWith('Error'), 'the second error');
      await h.settleDown();
      assert.deepEqual(h.bridgePaths(), ['/kiv/start', '/kiv/start']);
    }
  });

  test('a failed stop shows idle but keeps the meters live until the next start', async () => {
    const h = await openReady({ bridge: { '/kiv/start': STARTING, '/kiv/stop': { status: 503, body: '' } } });
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.page.click('#recordButton');
    await h.waitForStatus('Error: Error: Failed to stop recording');
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [1, 1]);
    await h.emit('mic-audio-level', -15);
    assert.equal((await meters(h))[0].text, '-15.0 dB');

    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.emit('recording-started');
    await h.settleDown();
    assert.deepEqual(await recordButton(h), RECORDING);
    assert.deepEqual(await levelHandlers(h), [1, 1]);
    assert.deepEqual(h.bridgePaths(), ['/kiv/start', '/kiv/stop', '/kiv/start']);
  });

  test('a second click while the first request runs sends the opposite request at once', async () => {
    const h = await openReady({ bridge: { '/kiv/start': { defer: true }, '/kiv/stop': STOPPING } });
    await h.page.click('#recordButton');
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording stopped.');
    assert.deepEqual(h.bridgePaths(), ['/kiv/start', '/kiv/stop']);
    await h.answerBridge('/kiv/start', STARTING);
    await h.waitForStatus('Recording...');
    // The events of the bridge settle the state whatever order the answers came in.
    await h.emit('recording-started');
    await h.emit('recording-stopped');
    await h.settleDown();
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [0, 0]);
  });
});

// Answers the held-back start request and waits until the page has received the whole answer (or
// the failure) and its handlers have run.
async function answerStartLate(h, answer) {
  const isStart = (request) => request.url().endsWith('/kiv/start');
  // Only one of the two events comes; the other one's wait ends in a timeout that is not an error.
  const ended = (event) => h.page.waitForEvent(event, { predicate: isStart, timeout: 5000 }).catch(() => null);
  const done = Promise.race([ended('requestfinished'), ended('requestfailed')]);
  await h.answerBridge('/kiv/start', answer);
  assert.ok(await done, 'the page received the start answer');
  await h.settleDown();
}

describe('a start that fails natively before its answer', () => {
  // Without a sound server the start fails at once: "recording-stopped" with the error reaches the
  // page before the bridge's "starting" answer, and that late answer must not revive the recording.
  test('the late answer leaves the page idle with the error', async () => {
    const answers = [STARTING, { status: 500, body: 'boom' }, 'abort'];
    for (const answer of answers) {
      const label = JSON.stringify(answer);
      const h = await openReady({ bridge: { '/kiv/start': { defer: true }, '/kiv/stop': STOPPING } });
      await h.page.click('#recordButton');
      await h.emit('recording-stopped', 'Connection refused (PulseAudio)');
      await answerStartLate(h, answer);
      assert.equal(await h.text('#status'), 'Error: Connection refused (PulseAudio)', label);
      assert.equal(await h.page.$eval('#status', (el) => getComputedStyle(el).color), 'rgb(255, 74, 74)', label);
      assert.deepEqual(await recordButton(h), IDLE, label);
      assert.deepEqual(await levelHandlers(h), [0, 0], label);

      // The page knows nothing runs, so the next click asks for a start, and that one counts.
      h.setBridge('/kiv/start', STARTING);
      await h.page.click('#recordButton');
      await h.waitForStatus('Recording...');
      await h.settleDown();
      assert.deepEqual(h.bridgePaths(), ['/kiv/start', '/kiv/start'], label);
      assert.deepEqual(await recordButton(h), RECORDING, label);
      assert.deepEqual(await levelHandlers(h), [1, 1], label);
    }
  });

  test('a plain stop before the answer also wins', async () => {
    const h = await openReady({ bridge: { '/kiv/start': { defer: true } } });
    await h.page.click('#recordButton');
    await h.emit('recording-stopped');
    await answerStartLate(h, STARTING);
    assert.equal(await h.text('#status'), 'Recording stopped.');
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [0, 0]);
  });
});

describe('recording events from another client', () => {
  test('a start elsewhere switches the page to recording and the next click stops', async () => {
    const h = await openReady();
    await h.emit('recording-started');
    await h.settleDown();
    assert.equal(await h.text('#status'), 'Recording...');
    assert.deepEqual(await recordButton(h), RECORDING);
    assert.deepEqual(await levelHandlers(h), [1, 1]);
    await h.emit('system-audio-level', -0.04);
    assert.equal((await meters(h))[1].text, '-0.0 dB');

    await h.page.click('#recordButton');
    await h.waitForStatus('Recording stopped.');
    assert.deepEqual(h.bridgePaths(), ['/kiv/stop']);
  });

  test('a stop elsewhere returns to idle with the meters at rest', async () => {
    const h = await openReady();
    await h.emit('recording-started');
    await h.settleDown();
    await h.emit('mic-audio-level', -5);
    await h.emit('recording-stopped');
    assert.equal(await h.text('#status'), 'Recording stopped.');
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [0, 0]);
    assert.deepEqual(await meters(h), METERS_AT_REST);
  });

  test('a start that failed natively shows its error text in the failure colour', async () => {
    const h = await openReady();
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.emit('recording-stopped', 'No microphone found (PulseAudio)');
    assert.equal(await h.text('#status'), 'Error: No microphone found (PulseAudio)');
    assert.equal(await h.page.$eval('#status', (el) => getComputedStyle(el).color), 'rgb(255, 74, 74)');
    assert.deepEqual(await recordButton(h), IDLE);
    assert.deepEqual(await levelHandlers(h), [0, 0]);

    await h.emit('recording-stopped', MARKUP);
    assert.equal(await h.text('#status'), `Error: ${MARKUP}`);
    assert.equal(await h.page.$$eval('#status *', (els) => els.length), 0);

    // The next message is drawn in the ordinary colour again.
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    assert.equal(await h.page.$eval('#status', (el) => getComputedStyle(el).color), 'rgb(255, 255, 255)');
  });
});

test('the level meters clamp to -60..0 dB and round to one decimal', async () => {
  const h = await openReady();
  await h.emit('recording-started');
  await h.settleDown();
  const cases = [
    [-75, 100, '-60.0 dB'],
    [-60, 100, '-60.0 dB'],
    [-45, 75, '-45.0 dB'],
    [-30, 50, '-30.0 dB'],
    [-12.25, 20.41667, '-12.3 dB'],
    [-0.04, 0.06667, '-0.0 dB'],
    [0, 0, '0.0 dB'],
    [3, 0, '0.0 dB'],
  ];
  for (const [level, width, text] of cases) {
    for (const [event, index] of [['mic-audio-level', 0], ['system-audio-level', 1]]) {
      await h.emit(event, level);
      const shown = (await meters(h))[index];
      assert.equal(shown.text, text, `${event} ${level}`);
      assert.ok(Math.abs(parseFloat(shown.width) - width) < 1e-3, `${event} ${level}: width ${shown.width}`);
      assert.ok(shown.width.endsWith('%'));
    }
  }
  // Each meter draws only its own source.
  await h.emit('mic-audio-level', -20);
  assert.deepEqual((await meters(h)).map((meter) => meter.text), ['-20.0 dB', '0.0 dB']);
});
