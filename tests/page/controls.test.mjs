import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './helpers/harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite.close();
});

function openReady(options) {
  return suite.openReady(options);
}

const commandCalls = async (h, name) =>
  (await h.calls()).filter((call) => call.kind === 'invoke' && call.name === name);

describe('saving the API key', () => {
  test('blank input is refused without calling the native side', async () => {
    const h = await openReady();
    for (const typed of ['', '   \t ']) {
      await h.page.fill('#apiKey', typed);
      await h.page.click('#saveApiKeyBtn');
      assert.equal(await h.text('#apiStatus'), 'Please enter an API key.');
    }
    assert.deepEqual(await commandCalls(h, 'save_api_key'), []);
  });

  test('a key is saved without surrounding blanks while the field keeps them', async () => {
    const h = await openReady();
    await h.page.fill('#apiKey', '  gsk_new key \t');
    await h.page.click('#saveApiKeyBtn');
    await h.waitFor(() => document.getElementById('apiStatus').textContent === 'API key saved.', 'the save');
    assert.deepEqual(await commandCalls(h, 'save_api_key'), [
      { kind: 'invoke', name: 'save_api_key', args: { apiKey: 'gsk_new key' } },
    ]);
    assert.equal(await h.page.inputValue('#apiKey'), '  gsk_new key \t');
    assert.equal(await h.page.getAttribute('#apiKey', 'type'), 'password');
  });

  test('a rejected save shows the error text unchanged', async () => {
    const h = await openReady({ commands: { save_api_key: { error: 'Secret Service unavailable' } } });
    await h.page.fill('#apiKey', 'gsk_x');
    await h.page.click('#saveApiKeyBtn');
    await h.waitFor(() => document.getElementById('apiStatus').textContent !== '', 'the answer');
    assert.equal(await h.text('#apiStatus'), 'Error: Secret Service unavailable');
  });
});

test('the key link opens the console in the system browser, not in the page', async () => {
  const h = await openReady({ commands: { open_external_link: { error: 'no browser' } } });
  const before = h.page.url();
  await h.page.click('#groqLink');
  await h.settleDown();
  const calls = await commandCalls(h, 'open_external_link');
  assert.equal(calls.length, 1);
  const url = new URL(calls[0].args.url);
  assert.equal(url.protocol, 'https:');
  assert.equal(url.pathname, '/keys');
  assert.equal(h.page.url(), before);
  assert.equal(await h.text('#status'), '', 'a failed link is not reported');
});

describe('the screenshot switch', () => {
  test('saves each change and shows a confirmation for 2000 ms', async () => {
    const h = await openReady();
    await h.page.click('#screenshotToggle');
    await h.waitForStatus('Screenshots disabled.');
    await h.page.click('#screenshotToggle');
    await h.waitForStatus('Screenshots enabled.');
    assert.deepEqual(
      (await commandCalls(h, 'save_enable_screenshots')).map((call) => call.args),
      [{ enabled: false }, { enabled: true }],
    );
    // The first timer empties the line 2000 ms after the first confirmation, whatever it shows.
    await h.page.clock.runFor(1999);
    assert.equal(await h.text('#status'), 'Screenshots enabled.');
    await h.page.clock.runFor(1);
    assert.equal(await h.text('#status'), '');
  });

  test('a rejected save keeps the new state and an error that stays', async () => {
    const h = await openReady({ commands: { save_enable_screenshots: { error: 'disk full' } } });
    await h.page.click('#screenshotToggle');
    await h.waitForStatus('Error updating screenshot setting: disk full');
    assert.equal(await h.page.isChecked('#screenshotToggle'), false);
    await h.page.clock.runFor(10000);
    assert.equal(await h.text('#status'), 'Error updating screenshot setting: disk full');
  });
});

describe('clearing the transcript', () => {
  test('a click and the event from another client both empty the answer box for 2000 ms', async () => {
    const h = await openReady();
    for (const clear of [() => h.page.click('#clearTranscriptBtn'), () => h.emit('transcript-cleared')]) {
      await h.page.evaluate(() => {
        document.getElementById('transcription').textContent = 'old answer';
      });
      await clear();
      await h.waitForStatus('Transcript cleared.');
      assert.equal(await h.text('#transcription'), '');
      await h.page.clock.runFor(2000);
      assert.equal(await h.text('#status'), '');
    }
    assert.equal((await commandCalls(h, 'clear_transcript')).length, 1, 'the event calls no command');
  });

  test('a rejection and the error event show the error until something else is written', async () => {
    const h = await openReady({ commands: { clear_transcript: { error: 'Permission denied (os error 13)' } } });
    await h.page.evaluate(() => {
      document.getElementById('transcription').textContent = 'kept answer';
    });
    await h.page.click('#clearTranscriptBtn');
    await h.waitForStatus('Error clearing transcript: Permission denied (os error 13)');
    await h.page.clock.runFor(5000);
    assert.equal(await h.text('#status'), 'Error clearing transcript: Permission denied (os error 13)');
    assert.equal(await h.text('#transcription'), 'kept answer');

    await h.emit('transcript-clear-error', 'file locked');
    assert.equal(await h.text('#status'), 'Error clearing transcript: file locked');
    await h.page.clock.runFor(5000);
    assert.equal(await h.text('#status'), 'Error clearing transcript: file locked');
  });

  test('the older timer empties a status written after it', async () => {
    const h = await openReady({ bridge: { '/kiv/start': { status: 200, body: 'starting' } } });
    await h.page.click('#clearTranscriptBtn');
    await h.waitForStatus('Transcript cleared.');
    await h.page.clock.runFor(1500);
    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.page.clock.runFor(500);
    assert.equal(await h.text('#status'), '');
  });
});
