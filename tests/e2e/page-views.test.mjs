// The page's settings views in the real application: a document added through the knowledge-base
// tab reaches the ask, and in CRM mode the answer's record is confirmed in the panel, the user
// signs in (a stand-in xdg-open follows the authorization URL like a user who signs in) and the
// record is created at a CRM stand-in.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara and make_test_model), DISPLAY and
// PULSE_SERVER with the test script's sinks "speaker" and "mic_feed". Set KIV_SCREENSHOT_DIR to
// keep pictures of the views.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { invoke, startChatStandIn, startCrmStandIn, writeFakeBrowser, writeSpeechLikeWav } from './stand-ins.mjs';
import { freePort, poll, prepareApp, sleep, startSession, stopPid } from './webdriver.mjs';

const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT}`;
const SHOTS = process.env.KIV_SCREENSHOT_DIR;
// The send's status once the record exists: the saved object type and provider, as the settings
// dialog saved them.
const CRM_SUCCESS = '✅ Successfully created Lead in SALESFORCE! Check your Salesforce org.';

async function openPage(app, defer, env = {}) {
  const session = await startSession({ binary: app.binary, env: { ...app.env, ...env }, defer });
  await poll(
    () => session.execute('return !!window.__KIV__ && !!document.getElementById("recordButton");').catch(() => false),
    'the page',
    20000,
  );
  return session;
}

// The gear loads the settings first and shows the dialog when they are in place.
async function openSettings(session) {
  await session.execute('document.getElementById("settingsBtn").click();');
  await poll(() => session.visible('#settingsModal .modal-content'), 'the settings dialog', 10000);
}

describe('the settings views in the real application', { skip: noBuild }, () => {
  let work;
  let model;
  before(async () => {
    await assertCanRun({ tools: ['make_test_model'], programs: ['paplay'], sound: true, ports: [BRIDGE_PORT] });
    work = mkdtempSync(join(tmpdir(), 'kiv-e2e-views-'));
    model = join(work, 'ggml-base.en.bin');
    execFileSync(resolve(buildDir, 'bin/make_test_model'), [model]);
  });
  after(() => work && rmSync(work, { recursive: true, force: true }));

  test('a document added in the knowledge-base tab reaches the ask', { timeout: 240000 }, async (t) => {
    const defer = cleanups(t);
    const chat = await startChatStandIn('Stand-in answer.');
    defer(() => chat.close());
    const app = prepareApp(buildDir, { model });
    defer(() => app.remove());
    const session = await openPage(app, defer, { KIV_GROQ_BASE_URL: chat.base });
    const players = [];
    defer(async () => {
      for (const player of players) await stopPid(player.pid);
    });
    assert.deepEqual(await invoke(session, 'save_api_key', { apiKey: 'gsk_views_test' }), { value: null });
    assert.deepEqual(await invoke(session, 'save_enable_screenshots', { enabled: false }), { value: null });

    // A transcript to ask about: the test model writes words of its own, so the document is
    // written after them and holds one of them.
    await session.click('#recordButton');
    await poll(async () => (await session.text('#recordButton')) === 'Stop Recording', 'the recording', 15000);
    const sound = join(work, 'speech.wav');
    writeSpeechLikeWav(sound, 8);
    for (const device of ['speaker', 'mic_feed']) players.push(spawn('paplay', [`--device=${device}`, sound], { stdio: 'ignore' }));
    const word = await poll(
      async () => {
        const text = await fetch(`${BRIDGE}/kiv/transcript`).then((r) => r.text(), () => '');
        return text.split(/\s+/).find((w) => /^[A-Za-z0-9]{3,}$/.test(w)) ?? false;
      },
      'a transcript word',
      90000,
    );
    await session.click('#recordButton');
    await poll(async () => (await session.text('#status')) === 'Recording stopped.', 'the stop', 15000);
    const note = `Knowledge note: ${word.toLowerCase()} stands for the blue plan.`;

    await openSettings(session);
    await session.execute('document.getElementById("ragTab").click();');
    // The page reads the picked file itself, as it does for a file chosen in the dialog.
    await session.execute(
      `const input = document.getElementById('ragFilePicker');
       const picked = new DataTransfer();
       picked.items.add(new File([arguments[0]], 'plans <i>2026</i>.md', { type: 'text/markdown' }));
       input.files = picked.files;
       input.dispatchEvent(new Event('change'));`,
      [note],
    );
    await poll(
      async () => (await session.execute('return document.getElementById("ragTabContent").textContent;')).includes('plans <i>2026</i>.md'),
      'the listed document',
      15000,
    );
    await poll(async () => (await session.text('#ragStatusBox')) === 'Added 1 files successfully', 'the added file', 15000);
    await session.execute('document.getElementById("ragToggle").click();');
    await poll(async () => (await invoke(session, 'get_rag_enabled')).value === true, 'the switch', 10000);
    // The switch rewrites the line from the counts it showed: none after an addition.
    assert.equal((await session.text('#ragStatusBox')).trimEnd(), 'RAG: Enabled | Documents: 0 | Chunks: 0');
    // Right after a recording the window repaints late; a picture taken at once can show the
    // previous tab.
    if (SHOTS) await sleep(3000);
    await session.screenshot(SHOTS, 'views-1-knowledge-base-tab');
    await session.execute(
      'const m = document.getElementById("settingsModal"); m.dispatchEvent(new MouseEvent("click", { bubbles: true }));',
    );

    await session.execute('document.getElementById("questionButton").click();');
    await poll(async () => (await session.text('#status')) === 'Analysis complete.', 'the answer', 60000);
    assert.equal(chat.requests.length, 1);
    assert.ok(chat.lastPrompt().includes(`\n\nRelevant knowledge from your documents:\n${note}`), chat.lastPrompt().slice(-300));
  });

  test('in CRM mode the record is confirmed in the panel and created after a sign-in', { timeout: 180000 }, async (t) => {
    const record = { FirstName: 'Ada', LastName: 'Lovelace', Company: 'Engines <Ltd>', Email: 'ada@example.com' };
    const defer = cleanups(t);
    const chat = await startChatStandIn(`Here is the lead:\n\`\`\`json\n${JSON.stringify(record, null, 2)}\n\`\`\``);
    defer(() => chat.close());
    const crm = await startCrmStandIn();
    defer(() => crm.close());
    const app = prepareApp(buildDir, { model });
    defer(() => app.remove());
    const fakeBin = join(app.root, 'fake-bin');
    writeFakeBrowser(fakeBin);
    const loopback = await freePort();
    writeFileSync(
      join(app.root, 'bin', 'resources', '.env'),
      [`LOOPBACK_PORT=${loopback}`, 'SF_SCOPES="api refresh_token"', `SF_AUTH_URL=${crm.base}/authorize/SALESFORCE`,
        `SF_TOKEN_URL=${crm.base}/token/SALESFORCE`, ''].join('\n'),
    );
    const session = await openPage(app, defer, { KIV_GROQ_BASE_URL: chat.base, PATH: `${fakeBin}:${process.env.PATH}` });
    for (const [name, args] of [
      ['save_api_key', { apiKey: 'gsk_views_test' }],
      ['save_enable_screenshots', { enabled: false }],
      ['save_salesforce_client_id', { clientId: 'client-SALESFORCE' }],
    ]) assert.deepEqual(await invoke(session, name, args), { value: null }, name);

    await openSettings(session);
    await session.execute('document.getElementById("crmIntegrationToggle").click();');
    await session.screenshot(SHOTS, 'views-2-settings-crm-mode');
    // The switch is saved with the rest of the general settings, which also closes the dialog.
    await session.execute('document.getElementById("savePromptBtn").click();');
    await poll(async () => (await invoke(session, 'get_crm_integration_enabled')).value === true, 'CRM mode', 10000);

    await session.execute('document.getElementById("questionButton").click();');
    await poll(() => session.visible('#crmConfirmationSection'), 'the confirmation panel', 60000);
    assert.ok(chat.lastPrompt().includes('Salesforce Lead record'), chat.lastPrompt().slice(0, 200));
    const preview = await session.text('#crmDataPreview');
    assert.ok(preview.includes('Engines <Ltd>'), preview);
    await session.screenshot(SHOTS, 'views-3-crm-panel');

    await session.execute('document.getElementById("crmSendBtn").click();');
    await poll(() => crm.requests.some((r) => r.url === '/sf/services/data/v61.0/sobjects/Lead'), 'the created Lead', 60000);
    const posted = crm.requests.find((r) => r.url === '/sf/services/data/v61.0/sobjects/Lead');
    assert.equal(posted.headers.authorization, 'Bearer at-SALESFORCE');
    assert.ok(posted.body.includes('"ada@example.com"'), posted.body);
    // The status passes through the sign-in and creation steps and ends in success or an error.
    const outcome = await poll(
      async () => {
        const status = await session.text('#crmStatus');
        return /^(✅|❌)/u.test(status) && status;
      },
      'the outcome of the send',
      10000,
    );
    assert.equal(outcome, CRM_SUCCESS);
    await session.screenshot(SHOTS, 'views-4-crm-sent');
  });
});
