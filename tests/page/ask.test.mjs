import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP, startSuite } from './helpers/harness.mjs';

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

const answerBox = (h) =>
  h.page.$eval('#transcription', (el) => ({
    nodes: [...el.childNodes].map((node) => [node.nodeName, node.textContent]),
    label: el.querySelector('strong') && getComputedStyle(el.querySelector('strong')).color,
  }));

const askButtonDisabled = (h) => h.page.$eval('#questionButton', (el) => el.disabled);

describe('asking the AI', () => {
  test('shows the answer with its line breaks and replaces the previous one', async () => {
    const h = await openReady({ bridge: { '/kiv/ask': { defer: true } } });
    await h.page.click('#questionButton');
    await h.waitForStatus('Asking AI...');
    assert.equal(await askButtonDisabled(h), true);

    await h.answerBridge('/kiv/ask', { status: 200, body: 'First point.\nSecond point.\n\nLast.' });
    await h.waitForStatus('Analysis complete.');
    assert.deepEqual(await answerBox(h), {
      nodes: [
        ['STRONG', 'AI Response:'],
        ['BR', ''],
        ['#text', 'First point.\nSecond point.\n\nLast.'],
      ],
      label: 'rgb(74, 158, 255)',
    });
    assert.equal(await h.page.$eval('#transcription', (el) => el.innerText.split('\n').length), 5);
    assert.equal(await askButtonDisabled(h), false);
    const invokes = await h.invokes();
    assert.equal(invokes.at(-1), 'get_crm_integration_enabled', 'the CRM mode is read after the answer');

    h.setBridge('/kiv/ask', { status: 200, body: 'Newer answer' });
    await h.page.click('#questionButton');
    await h.waitFor(() => document.getElementById('transcription').textContent.endsWith('Newer answer'), 'the new answer');
    assert.equal(await h.text('#transcription'), 'AI Response:Newer answer');
  });

  test('failures show their error, keep the last answer and enable the button again', async () => {
    const cases = [
      {
        ask: { status: 500, body: 'Groq API key not set.' },
        status: 'Error: Error: Failed to ask AI: Groq API key not set.',
      },
      { ask: { status: 500, body: '' }, status: 'Error: Error: Failed to ask AI: ' },
      { ask: { status: 404, body: 'Not Found' }, status: 'Error: Error: Failed to ask AI: Not Found' },
      { ask: 'abort', status: /^Error: TypeError: .+/ },
      {
        ask: { status: 200, body: 'an answer' },
        crm: { error: 'settings file unreadable' },
        status: 'Error: settings file unreadable',
      },
    ];
    for (const { ask, crm, status } of cases) {
      const h = await openReady({ bridge: { '/kiv/ask': ask } });
      if (crm) await h.setCommand('get_crm_integration_enabled', crm);
      await h.page.evaluate(() => {
        document.getElementById('transcription').textContent = 'earlier answer';
      });
      await h.page.click('#questionButton');
      await h.waitFor(() => document.getElementById('status').textContent.startsWith('Error'), 'the error');
      await h.waitFor(() => !document.getElementById('questionButton').disabled, 'the button');
      const shown = await h.text('#status');
      const label = JSON.stringify(ask);
      if (typeof status === 'string') assert.equal(shown, status, label);
      else assert.match(shown, status, label);
      assert.equal(await h.text('#transcription'), 'earlier answer', label);
    }
  });
});

describe('texts from outside the page', () => {
  // Each case writes the same markup through a different way in; none may create an element.
  const cases = [
    {
      name: 'an answer',
      options: { bridge: { '/kiv/ask': { status: 200, body: MARKUP } } },
      act: (h) => h.page.click('#questionButton'),
      selector: '#transcription',
      expected: `AI Response:${MARKUP}`,
    },
    {
      name: 'an ask error',
      options: { bridge: { '/kiv/ask': { status: 500, body: MARKUP } } },
      act: (h) => h.page.click('#questionButton'),
      selector: '#status',
      expected: `Error: Error: Failed to ask AI: ${MARKUP}`,
    },
    {
      name: 'a key save error',
      options: { commands: { save_api_key: { error: MARKUP } } },
      act: async (h) => {
        await h.page.fill('#apiKey', 'k');
        await h.page.click('#saveApiKeyBtn');
      },
      selector: '#apiStatus',
      expected: `Error: ${MARKUP}`,
    },
    {
      name: 'a screenshot setting error',
      options: { commands: { save_enable_screenshots: { error: MARKUP } } },
      act: (h) => h.page.click('#screenshotToggle'),
      selector: '#status',
      expected: `Error updating screenshot setting: ${MARKUP}`,
    },
    {
      name: 'a clear error',
      options: { commands: { clear_transcript: { error: MARKUP } } },
      act: (h) => h.page.click('#clearTranscriptBtn'),
      selector: '#status',
      expected: `Error clearing transcript: ${MARKUP}`,
    },
    {
      name: 'a clear error event',
      options: {},
      act: (h) => h.emit('transcript-clear-error', MARKUP),
      selector: '#status',
      expected: `Error clearing transcript: ${MARKUP}`,
    },
    {
      name: 'the stored key',
      options: { commands: { get_api_key: { value: MARKUP } } },
      act: async () => {},
      selector: '#apiStatus',
      expected: 'API key loaded.',
      check: async (h) => assert.equal(await h.page.inputValue('#apiKey'), MARKUP),
    },
    {
      name: 'the CRM settings',
      options: {
        commands: {
          get_crm_integration_enabled: { value: true },
          get_crm_provider: { value: MARKUP },
          get_crm_object_type: { value: '<i>Lead</i>' },
        },
      },
      act: async () => {},
      selector: '#crmStatusText',
      expected: `CRM Integration: Enabled (${MARKUP} - <i>Lead</i>)`,
    },
  ];

  for (const { name, options, act, selector, expected, check } of cases) {
    test(`${name} stays text`, async () => {
      const h = await openReady(options);
      await act(h);
      await h.waitFor(([s, e]) => document.querySelector(s).textContent === e, `${selector} text`, [selector, expected]);
      if (check) await check(h);
      assert.equal(await h.page.$$eval(`${selector} img, ${selector} b, ${selector} i`, (els) => els.length), 0);
      assert.equal(await h.page.evaluate(() => window.__injected), undefined);
    });
  }
});
