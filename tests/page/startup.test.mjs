import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PAGE_FILE, STARTUP_COMMANDS, startSuite } from './helpers/harness.mjs';

describe('the document', () => {
  test('is one UTF-8 file with CRLF line ends and one inline module script', () => {
    const bytes = fs.readFileSync(PAGE_FILE);
    assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'no byte-order mark');
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    assert.ok(text.endsWith('\r\n'));
    const bareLineFeeds = text.split('\r\n').filter((line) => line.includes('\n') || line.includes('\r'));
    assert.deepEqual(bareLineFeeds, [], 'every line ends in CRLF');
    assert.equal((text.match(/<script\b/g) || []).length, 1);
    assert.match(text, /<script type="module">/);
    assert.doesNotMatch(text, /<(script|link|img|iframe)\b[^>]*\b(src|href)=/i, 'no external files');
  });

  test('builds what it adds from elements and text, never from markup', () => {
    const text = fs.readFileSync(PAGE_FILE, 'utf8');
    assert.doesNotMatch(text, /\.(innerHTML|outerHTML)\s*\+?=|insertAdjacentHTML|document\.write|createContextualFragment/);
  });
});

describe('start-up', () => {
  let suite;
  before(async () => {
    suite = await startSuite();
  });
  after(async () => {
    await suite.close();
  });

  test('registers the four page events first, then runs the start-up steps in order', async () => {
    const h = await suite.open({ commands: { get_api_key: { value: 'gsk_stored' } } });
    await h.waitForStartup();
    const calls = await h.calls();
    assert.deepEqual(
      calls.map((call) => `${call.kind} ${call.name}`),
      [
        'listen recording-started',
        'listen recording-stopped',
        'listen transcript-cleared',
        'listen transcript-clear-error',
        ...STARTUP_COMMANDS.map((name) => `invoke ${name}`),
      ],
    );
    assert.ok(calls.every((call) => call.args === undefined), 'start-up commands take no arguments');
    assert.equal(await h.page.inputValue('#apiKey'), 'gsk_stored');
    assert.equal(await h.text('#apiStatus'), 'API key loaded.');
    assert.equal(await h.page.title(), 'Tesmara');
    assert.deepEqual(h.errors, []);
  });

  test('does not wait for event registrations, and each step waits for the one before', async () => {
    const h = await suite.open({
      deferListen: ['recording-started', 'recording-stopped', 'transcript-cleared', 'transcript-clear-error'],
      commands: { get_enable_screenshots: { defer: true } },
    });
    await h.waitForInvoke('get_enable_screenshots');
    await h.settleDown();
    assert.equal((await h.pendingListens()).length, 4);
    assert.deepEqual(await h.invokes(), ['get_api_key', 'get_enable_screenshots']);

    // Every control works while the start-up still waits.
    await h.page.fill('#apiKey', 'typed');
    await h.page.click('#saveApiKeyBtn');
    await h.waitFor(() => document.getElementById('apiStatus').textContent === 'API key saved.', 'the early save');

    await h.settle('get_enable_screenshots', { value: false });
    await h.waitForStartup();
    assert.equal(await h.page.isChecked('#screenshotToggle'), false);

    // Events emitted before their registration completed are not seen.
    await h.emit('transcript-clear-error', 'early');
    assert.equal(await h.text('#status'), '');
    await h.releaseListens();
    await h.settleDown();
    await h.emit('transcript-clear-error', 'late');
    assert.equal(await h.text('#status'), 'Error clearing transcript: late');
  });

  test('stored key answers that are not a key leave the field and status empty', async () => {
    for (const answer of [{ value: null }, { value: '' }, { error: 'keyring locked' }]) {
      const h = await suite.open({ commands: { get_api_key: answer } });
      await h.waitForStartup();
      assert.equal(await h.page.inputValue('#apiKey'), '', JSON.stringify(answer));
      assert.equal(await h.text('#apiStatus'), '', JSON.stringify(answer));
    }
  });

  test('the screenshot switch shows the saved setting and keeps its markup state when reading fails', async () => {
    const cases = [
      [{ value: false }, false],
      [{ value: true }, true],
      [{ error: 'unreadable settings' }, true],
    ];
    for (const [answer, checked] of cases) {
      const h = await suite.open({ commands: { get_enable_screenshots: answer } });
      await h.waitForStartup();
      assert.equal(await h.page.isChecked('#screenshotToggle'), checked, JSON.stringify(answer));
    }
  });

  test('a failed model check skips the CRM indicator and leaves the main view usable', async () => {
    const h = await suite.open({
      commands: { check_model_status: { error: 'no executable folder' }, get_crm_integration_enabled: { value: true } },
    });
    await h.waitForInvoke('check_model_status');
    await h.settleDown();
    assert.deepEqual(await h.invokes(), STARTUP_COMMANDS.slice(0, 3));
    assert.equal(await h.page.isVisible('#recordButton'), true);
    assert.equal(await h.page.isVisible('#setupModal'), false);
    assert.equal(await h.page.isVisible('#crmStatusIndicator'), false);
  });

  test('the CRM indicator follows the saved settings', async () => {
    const cases = [
      {
        answers: [true, 'SALESFORCE', 'Lead'],
        shown: true,
        text: 'CRM Integration: Enabled (SALESFORCE - Lead)',
      },
      { answers: [true, null, ''], shown: true, text: 'CRM Integration: Enabled (Unknown - Unknown)' },
      { answers: [false, 'SALESFORCE', 'Lead'], shown: false },
      { answers: [true, { error: 'settings unreadable' }, 'Lead'], shown: false },
    ];
    for (const { answers, shown, text } of cases) {
      const [enabled, provider, objectType] = answers.map((answer) =>
        answer !== null && typeof answer === 'object' ? answer : { value: answer },
      );
      const h = await suite.open({
        commands: { get_crm_integration_enabled: enabled, get_crm_provider: provider, get_crm_object_type: objectType },
      });
      await h.waitForInvoke('get_crm_provider', 2);
      await h.settleDown();
      const label = JSON.stringify(answers);
      assert.equal(await h.page.isVisible('#crmStatusIndicator'), shown, label);
      if (shown) {
        assert.equal(await h.text('#crmStatusIcon'), '✅');
        assert.equal(await h.text('#crmStatusText'), text, label);
        assert.equal(await h.page.$eval('#crmStatusText', (el) => getComputedStyle(el).color), 'rgb(74, 255, 74)');
      }
    }
  });
});

describe('collapsible panels', () => {
  let suite;
  before(async () => {
    suite = await startSuite();
  });
  after(async () => {
    await suite.close();
  });

  const collapsed = (h, id) => h.page.$eval(id, (el) => el.classList.contains('collapsed'));

  test('only a stored "true" starts a panel collapsed', async () => {
    const cases = [
      [{ apiSectionCollapsed: 'true', levelSectionCollapsed: 'false' }, true, false],
      [{ apiSectionCollapsed: 'TRUE', levelSectionCollapsed: 'true' }, false, true],
      [{ apiSectionCollapsed: '1', levelSectionCollapsed: 'yes' }, false, false],
      [{}, false, false],
    ];
    for (const [storage, apiClosed, levelClosed] of cases) {
      const h = await suite.open({ storage });
      await h.waitForInvoke('get_api_key');
      const label = JSON.stringify(storage);
      assert.equal(await collapsed(h, '#apiContent'), apiClosed, label);
      assert.equal(await collapsed(h, '#apiChevron'), apiClosed, label);
      assert.equal(await collapsed(h, '#levelContent'), levelClosed, label);
      assert.equal(await collapsed(h, '#levelChevron'), levelClosed, label);
    }
  });

  test('a header click toggles its panel, stores the state and survives a reload', async () => {
    const h = await suite.open({ storage: { apiSectionCollapsed: 'TRUE' } });
    await h.waitForInvoke('get_api_key');
    const stored = () => h.page.evaluate(() => [localStorage.apiSectionCollapsed, localStorage.levelSectionCollapsed]);

    await h.page.click('#apiHeader');
    assert.equal(await collapsed(h, '#apiContent'), true);
    assert.equal(await collapsed(h, '#apiChevron'), true);
    assert.deepEqual(await stored(), ['true', undefined]);

    await h.page.click('#levelHeader');
    await h.page.click('#apiHeader');
    assert.equal(await collapsed(h, '#apiContent'), false);
    assert.equal(await collapsed(h, '#apiChevron'), false);
    assert.deepEqual(await stored(), ['false', 'true']);

    // The control row stays reachable while its panel is collapsed.
    assert.equal(await h.page.isVisible('#recordButton'), true);

    await h.page.reload();
    await h.waitForInvoke('get_api_key');
    assert.equal(await collapsed(h, '#apiContent'), false);
    assert.equal(await collapsed(h, '#levelContent'), true);
    assert.equal(await collapsed(h, '#levelChevron'), true);
    const keys = await h.page.evaluate(() => Object.keys(localStorage).sort());
    assert.deepEqual(keys, ['apiSectionCollapsed', 'levelSectionCollapsed']);
  });
});
