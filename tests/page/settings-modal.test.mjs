// The settings dialog behind the gear: loading and saving the general settings, its tabs, the CRM
// client ids, the transcript debug file and the update check.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP, STARTUP_COMMANDS, poll, startSuite } from './helpers/harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite.close();
});

const MAVERICK = 'meta-llama/llama-4-maverick-17b-128e-instruct';
const SCOUT = 'meta-llama/llama-4-scout-17b-16e-instruct';
const LOAD_COMMANDS = [
  'get_custom_prompt',
  'get_groq_model',
  'get_crm_integration_enabled',
  'get_crm_provider',
  'get_crm_object_type',
  'get_rag_enabled',
];
const SAVES_OK = {
  save_custom_prompt: { value: null },
  save_groq_model: { value: null },
  save_crm_integration_enabled: { value: null },
  save_crm_provider: { value: null },
  save_crm_object_type: { value: null },
  save_rag_enabled: { value: null },
};

const visible = (h, selector) => h.page.isVisible(selector);

// Opens the dialog with the gear and waits until it shows.
async function openSettings(h) {
  await h.page.click('#settingsBtn');
  await h.waitFor(() => getComputedStyle(document.getElementById('settingsModal')).display === 'flex', 'the dialog');
}

const form = (h) =>
  h.page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const prompt = byId('promptTextarea');
    return {
      prompt: prompt.value,
      promptDisabled: prompt.disabled,
      promptColours: [getComputedStyle(prompt).backgroundColor, getComputedStyle(prompt).color],
      model: byId('modelSelector').value,
      crm: byId('crmIntegrationToggle').checked,
      crmBlock: getComputedStyle(byId('crmConfigSection')).display !== 'none',
      provider: byId('crmProviderSelect').value,
      objectType: byId('crmObjectTypeSelect').value,
      template: byId('crmPromptTextarea').value,
      rag: byId('ragToggle').checked,
    };
  });

const EDITABLE = ['rgb(58, 58, 58)', 'rgb(255, 255, 255)'];
const GREYED = ['rgb(42, 42, 42)', 'rgb(102, 102, 102)'];
const UNAVAILABLE = 'Prompt template not available for this combination.';

const LEAD_TEMPLATE = [
  'Analyze this audio transcript: "{}"',
  '',
  'Extract and structure the following information for a Salesforce Lead record. Return ONLY a JSON object with these exact fields (use null for missing data):',
  '',
  '{',
  '  "FirstName": "string or null",',
  '  "LastName": "string or null",',
  '  "Company": "string or null",',
  '  "Email": "string or null",',
  '  "Phone": "string or null",',
  '  "LeadSource": "string or null",',
  '  "Status": "string or null",',
  '  "Description": "string or null"',
  '}',
  '',
  'Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.',
].join('\n');

const EVENT_TEMPLATE = [
  'Analyze this audio transcript: "{}"',
  '',
  'Extract and structure the following information for a Salesforce Event record. Return ONLY a JSON object with these exact fields:',
  '',
  '{',
  '  "Subject": "string (MANDATORY - create a descriptive title for the event)",',
  '  "Description": "string or null",',
  '  "StartDateTime": "YYYY-MM-DDTHH:MM:SS or null",',
  '  "EndDateTime": "YYYY-MM-DDTHH:MM:SS or null",',
  '  "Location": "string or null",',
  '  "DurationInMinutes": "number (MANDATORY - estimate duration in minutes, use 60 if uncertain)",',
  '  "IsAllDayEvent": "boolean or null"',
  '}',
  '',
  'CRITICAL REQUIREMENTS:',
  '- Subject MUST be a meaningful string, never null',
  '- DurationInMinutes MUST be a positive number, never null',
  '- If you cannot determine duration, use 60 as default',
  '- If you cannot determine subject, create one based on the content',
  '',
  'Be extremely careful with spelling and data accuracy.',
].join('\n');

describe('opening the dialog', () => {
  test('the gear loads the saved settings and the knowledge base, then shows the dialog', async () => {
    const h = await suite.open({
      commands: {
        get_custom_prompt: { defer: true },
        get_groq_model: { value: SCOUT },
        get_crm_integration_enabled: { value: true },
        get_crm_provider: { value: 'SALESFORCE' },
        get_crm_object_type: { value: 'Event' },
        get_rag_enabled: { value: true },
        rag_status: { value: { chunk_count: 0, doc_count: 1, last_indexed: 'Not implemented yet', rag_enabled: true } },
      },
    });
    // The start-up's own load waits on the prompt; answer it before opening.
    await h.settle('get_custom_prompt', { value: 'Old {}' });
    await h.waitForStartup();
    const before = (await h.invokeCalls()).length;
    assert.equal(await visible(h, '#settingsModal'), false);

    await h.page.click('#settingsBtn');
    await h.waitForInvoke('get_custom_prompt', 2);
    // The dialog waits for its loads.
    assert.equal(await visible(h, '#settingsModal'), false);
    await h.settle('get_custom_prompt', { value: 'Stored prompt: {}' });
    await h.waitFor(() => getComputedStyle(document.getElementById('settingsModal')).display === 'flex', 'the dialog');

    const calls = (await h.invokeCalls(before)).map((call) => call.name);
    assert.deepEqual(calls, [...LOAD_COMMANDS, 'rag_status', 'rag_list_files']);
    assert.deepEqual(await form(h), {
      prompt: 'Stored prompt: {}',
      promptDisabled: true,
      promptColours: GREYED,
      model: SCOUT,
      crm: true,
      crmBlock: true,
      provider: 'SALESFORCE',
      objectType: 'Event',
      template: EVENT_TEMPLATE,
      rag: true,
    });
    assert.equal(await visible(h, '#generalTabContent'), true);
    assert.equal(await visible(h, '#ragTabContent'), false);
    assert.equal(await visible(h, '#crmTabContent'), false);
    // The dialog covers the main view without hiding it.
    assert.equal(await h.page.$eval('#container', (el) => getComputedStyle(el).display), 'block');
    assert.deepEqual(h.errors, []);
  });

  test('saved values that are missing or unknown leave the form at its first options', async () => {
    const cases = [
      {
        name: 'nothing saved',
        commands: {},
        expected: { model: MAVERICK, crm: false, provider: 'SALESFORCE', objectType: 'Lead', rag: false },
      },
      {
        name: 'empty texts',
        commands: { get_crm_provider: { value: '' }, get_crm_object_type: { value: '' } },
        expected: { model: MAVERICK, crm: false, provider: 'SALESFORCE', objectType: 'Lead', rag: false },
      },
      {
        name: 'a model the page does not offer',
        commands: { get_groq_model: { value: 'llama-3.3-70b-versatile' } },
        expected: { model: '', crm: false, provider: 'SALESFORCE', objectType: 'Lead', rag: false },
      },
      {
        name: 'another provider in CRM mode',
        commands: {
          get_crm_integration_enabled: { value: true },
          get_crm_provider: { value: 'ZOHO' },
          get_crm_object_type: { value: 'Case' },
        },
        expected: { model: MAVERICK, crm: true, provider: 'ZOHO', objectType: 'Case', rag: false, template: UNAVAILABLE },
      },
    ];
    for (const { name, commands, expected } of cases) {
      const h = await suite.openReady({ commands });
      await openSettings(h);
      const shown = await form(h);
      const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, shown[key]]));
      assert.deepEqual(picked, expected, name);
      assert.equal(shown.prompt, 'Summarise the conversation: {}', name);
      assert.deepEqual(shown.promptColours, expected.crm ? GREYED : EDITABLE, name);
      assert.equal(shown.crmBlock, expected.crm, name);
    }
  });

  test('a failed load goes to the console, keeps what was loaded and still opens the dialog', async () => {
    const h = await suite.openReady();
    await h.setCommand('get_crm_provider', { error: 'settings unreadable' });
    await h.setCommand('get_groq_model', { value: SCOUT });
    await h.setCommand('rag_list_files', { error: 'RAG manager not initialized' });
    await openSettings(h);
    const shown = await form(h);
    assert.equal(shown.model, SCOUT);
    assert.ok(h.consoleErrors.some((line) => line.startsWith('Error loading prompt:') && line.includes('settings unreadable')));
    assert.equal(await h.text('#ragStatusBox'), 'Error loading RAG status: RAG manager not initialized');
  });

  test('the start-up loads the form without opening it', async () => {
    const h = await suite.openReady({ commands: { get_custom_prompt: { value: 'Loaded at start {}' } } });
    assert.deepEqual(await h.invokes(), STARTUP_COMMANDS);
    assert.equal(await h.page.inputValue('#promptTextarea'), 'Loaded at start {}');
    assert.equal(await visible(h, '#settingsModal'), false);
  });
});

describe('closing, tabs and the CRM switch', () => {
  test('Cancel and the backdrop close without saving; the next opening shows the saved values again', async () => {
    const h = await suite.openReady();
    await openSettings(h);
    await h.page.fill('#promptTextarea', 'edited');
    await h.page.check('#crmIntegrationToggle');
    assert.equal((await form(h)).crmBlock, true);
    await h.page.click('#cancelPromptBtn');
    assert.equal(await visible(h, '#settingsModal'), false);

    await openSettings(h);
    assert.deepEqual(await form(h), {
      prompt: 'Summarise the conversation: {}',
      promptDisabled: false,
      promptColours: EDITABLE,
      model: MAVERICK,
      crm: false,
      crmBlock: false,
      provider: 'SALESFORCE',
      objectType: 'Lead',
      template: LEAD_TEMPLATE,
      rag: false,
    });
    // A click inside the box keeps the dialog; one on the dark backdrop closes it.
    await h.page.click('#settingsModal h2');
    assert.equal(await visible(h, '#settingsModal'), true);
    await h.page.mouse.click(5, 5);
    assert.equal(await visible(h, '#settingsModal'), false);
    const saves = (await h.invokes()).filter((name) => name.startsWith('save_'));
    assert.deepEqual(saves, []);
  });

  test('the CRM switch and the selects change the form and refresh the indicator, saving nothing', async () => {
    const h = await suite.openReady({ commands: { get_crm_provider: { value: 'SALESFORCE' } } });
    await openSettings(h);
    const before = (await h.invokeCalls()).length;
    await h.page.check('#crmIntegrationToggle');
    await h.waitForInvoke('get_crm_object_type', 4);
    let shown = await form(h);
    assert.deepEqual([shown.crmBlock, shown.promptDisabled, shown.template], [true, true, LEAD_TEMPLATE]);
    assert.deepEqual(shown.promptColours, GREYED);

    await h.page.selectOption('#crmObjectTypeSelect', 'Event');
    assert.equal((await form(h)).template, EVENT_TEMPLATE);
    for (const provider of ['HUBSPOT', 'ZOHO', 'DYNAMICS']) {
      await h.page.selectOption('#crmProviderSelect', provider);
      assert.equal((await form(h)).template, UNAVAILABLE, provider);
    }
    await h.page.uncheck('#crmIntegrationToggle');
    shown = await form(h);
    assert.deepEqual([shown.crmBlock, shown.promptDisabled], [false, false]);
    assert.deepEqual(shown.promptColours, EDITABLE);
    await h.settleDown();

    // Every change re-reads the saved CRM settings for the indicator, and nothing is saved.
    const calls = (await h.invokeCalls(before)).map((call) => call.name);
    const indicatorReads = ['get_crm_integration_enabled', 'get_crm_provider', 'get_crm_object_type'];
    assert.deepEqual(calls, Array(6).fill(indicatorReads).flat());
    // The indicator follows the saved settings (off), not the form.
    assert.equal(await visible(h, '#crmStatusIndicator'), false);
  });

  test('each tab shows its body, loads its data and stays selected across closing', async () => {
    const h = await suite.openReady({
      commands: {
        get_salesforce_client_id: { value: 'sf-id' },
        get_hubspot_client_id: { value: null },
        get_zoho_client_id: { value: 'zoho-id' },
        get_dynamics_tenant_id: { value: 'tenant' },
        get_dynamics_client_id: { value: '' },
      },
    });
    await openSettings(h);
    const tabState = () =>
      h.page.evaluate(() =>
        ['general', 'rag', 'crm'].map((name) => {
          const tab = document.getElementById(`${name}Tab`);
          const style = getComputedStyle(tab);
          return [
            getComputedStyle(document.getElementById(`${name}TabContent`)).display !== 'none',
            style.backgroundColor,
            style.color,
          ];
        }),
      );
    const SELECTED = ['rgb(74, 158, 255)', 'rgb(255, 255, 255)'];
    const OTHER = ['rgb(58, 58, 58)', 'rgb(136, 136, 136)'];
    await h.page.mouse.move(0, 0);
    assert.deepEqual(await tabState(), [[true, ...SELECTED], [false, ...OTHER], [false, ...OTHER]]);

    let before = (await h.invokeCalls()).length;
    await h.page.click('#crmTab');
    await h.waitForInvoke('get_dynamics_client_id');
    await h.page.mouse.move(0, 0);
    await h.page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
    assert.deepEqual(await tabState(), [[false, ...OTHER], [false, ...OTHER], [true, ...SELECTED]]);
    assert.deepEqual(
      (await h.invokeCalls(before)).map((call) => call.name),
      ['get_salesforce_client_id', 'get_hubspot_client_id', 'get_zoho_client_id', 'get_dynamics_tenant_id', 'get_dynamics_client_id'],
    );
    const ids = ['salesforceClientId', 'hubspotClientId', 'zohoClientId', 'dynamicsTenantId', 'dynamicsClientId'];
    const values = await h.page.evaluate(
      (list) => list.map((id) => [document.getElementById(id).type, document.getElementById(id).value]),
      ids,
    );
    assert.deepEqual(values, [
      ['password', 'sf-id'],
      ['password', ''],
      ['password', 'zoho-id'],
      ['password', 'tenant'],
      ['password', ''],
    ]);

    before = (await h.invokeCalls()).length;
    await h.page.click('#ragTab');
    await h.waitForInvoke('rag_list_files', 2);
    assert.deepEqual((await h.invokeCalls(before)).map((call) => call.name), ['rag_status', 'rag_list_files']);
    assert.equal(await visible(h, '#ragTabContent'), true);

    await h.page.click('#cancelPromptBtn');
    await openSettings(h);
    assert.equal(await visible(h, '#ragTabContent'), true);
    assert.equal(await visible(h, '#generalTabContent'), false);

    before = (await h.invokeCalls()).length;
    await h.page.click('#generalTab');
    await h.settleDown();
    assert.deepEqual(await h.invokeCalls(before), []);
    assert.equal(await visible(h, '#generalTabContent'), true);
  });
});

describe('saving the general settings', () => {
  test('saves every field in order, closes the dialog and refreshes the indicator', async () => {
    const h = await suite.openReady({ commands: SAVES_OK });
    await openSettings(h);
    await h.page.fill('#promptTextarea', '  Custom {} prompt \n');
    await h.page.selectOption('#modelSelector', SCOUT);
    await h.page.check('#crmIntegrationToggle');
    await h.page.selectOption('#crmProviderSelect', 'HUBSPOT');
    await h.page.selectOption('#crmObjectTypeSelect', 'Opportunity');
    await h.page.click('#ragTab');
    await h.page.check('#ragToggle');
    await h.setCommand('get_crm_integration_enabled', { value: true });
    await h.setCommand('get_crm_provider', { value: 'HUBSPOT' });
    await h.setCommand('get_crm_object_type', { value: 'Opportunity' });
    const before = (await h.invokeCalls()).length;

    await h.page.click('#savePromptBtn');
    await h.waitFor(() => getComputedStyle(document.getElementById('settingsModal')).display === 'none', 'closing');
    await h.waitFor(() => getComputedStyle(document.getElementById('crmStatusIndicator')).display === 'block', 'indicator');
    const calls = (await h.invokeCalls(before)).map(({ name, args }) => (args ? [name, args] : [name]));
    assert.deepEqual(calls, [
      // The prompt is saved as it stands, also while CRM mode greys it out.
      ['save_custom_prompt', { prompt: '  Custom {} prompt \n' }],
      ['save_groq_model', { model: SCOUT }],
      ['save_crm_integration_enabled', { enabled: true }],
      ['save_crm_provider', { provider: 'HUBSPOT' }],
      ['save_crm_object_type', { objectType: 'Opportunity' }],
      ['save_rag_enabled', { enabled: true }],
      ['get_crm_integration_enabled'],
      ['get_crm_provider'],
      ['get_crm_object_type'],
    ]);
    assert.equal(await h.text('#crmStatusText'), 'CRM Integration: Enabled (HUBSPOT - Opportunity)');
    assert.deepEqual(h.dialogs, []);
  });

  test('the first failing save stops the rest, alerts its error and keeps the dialog open', async () => {
    const h = await suite.openReady({
      commands: { ...SAVES_OK, get_groq_model: { value: 'unknown-model' }, save_crm_integration_enabled: { error: MARKUP } },
    });
    await openSettings(h);
    const before = (await h.invokeCalls()).length;
    await h.page.click('#savePromptBtn');
    await poll(() => h.dialogs.length > 0, 'the alert');
    await h.settleDown();
    const calls = (await h.invokeCalls(before)).map(({ name, args }) => [name, args]);
    assert.deepEqual(calls, [
      ['save_custom_prompt', { prompt: 'Summarise the conversation: {}' }],
      // A saved model the page does not offer leaves the selector empty, and empty is what is sent.
      ['save_groq_model', { model: '' }],
      ['save_crm_integration_enabled', { enabled: false }],
    ]);
    assert.deepEqual(h.dialogs, [`Error saving general settings: ${MARKUP}`]);
    assert.equal(await visible(h, '#settingsModal'), true);
  });
});

describe('CRM client ids', () => {
  const panels = [
    { button: '#saveSalesforceBtn', status: '#salesforceStatus', fields: [['#salesforceClientId', 'save_salesforce_client_id', 'clientId']] },
    { button: '#saveHubspotBtn', status: '#hubspotStatus', fields: [['#hubspotClientId', 'save_hubspot_client_id', 'clientId']] },
    { button: '#saveZohoBtn', status: '#zohoStatus', fields: [['#zohoClientId', 'save_zoho_client_id', 'clientId']] },
    {
      button: '#saveDynamicsBtn',
      status: '#dynamicsStatus',
      fields: [
        ['#dynamicsTenantId', 'save_dynamics_tenant_id', 'tenantId'],
        ['#dynamicsClientId', 'save_dynamics_client_id', 'clientId'],
      ],
    },
  ];
  const CLIENT_COMMANDS = Object.fromEntries(
    panels.flatMap((panel) => panel.fields.map(([, command]) => [command, { value: null }])),
  );

  test('each panel saves its fields exactly as typed and shows "Saved" for 2000 ms', async () => {
    const h = await suite.openReady({ commands: CLIENT_COMMANDS });
    await openSettings(h);
    await h.page.click('#crmTab');
    await h.settleDown();
    for (const [index, { button, status, fields }] of panels.entries()) {
      // The empty text is a value like any other; blanks around an id are kept.
      const typed = fields.map((_, n) => (index === 1 ? '' : ` id-${index}-${n} `));
      for (const [n, [field]] of fields.entries()) await h.page.fill(field, typed[n]);
      const before = (await h.invokeCalls()).length;
      await h.page.click(button);
      await h.waitFor((s) => document.querySelector(s).textContent === 'Saved', 'Saved', status);
      const calls = (await h.invokeCalls(before)).map(({ name, args }) => [name, args]);
      assert.deepEqual(
        calls,
        fields.map(([, command, key], n) => [command, { [key]: typed[n] }]),
        button,
      );
      assert.equal(await h.page.$eval(status, (el) => getComputedStyle(el).color), 'rgb(74, 255, 74)');
    }
    await h.page.clock.runFor(1999);
    assert.equal(await h.text('#dynamicsStatus'), 'Saved');
    await h.page.clock.runFor(1);
    for (const { status } of panels) assert.equal(await h.text(status), '', status);
  });

  test('a failed save shows "Error" without its text; a failed tenant id leaves the client id unsaved', async () => {
    const h = await suite.openReady({
      commands: { ...CLIENT_COMMANDS, save_dynamics_tenant_id: { error: 'secret text of the failure' } },
    });
    await openSettings(h);
    await h.page.click('#crmTab');
    const before = (await h.invokeCalls()).length;
    await h.page.click('#saveDynamicsBtn');
    await h.waitFor(() => document.getElementById('dynamicsStatus').textContent === 'Error', 'Error');
    assert.deepEqual((await h.invokeCalls(before)).map((call) => call.name), ['save_dynamics_tenant_id']);
    assert.equal(await h.page.$eval('#dynamicsStatus', (el) => getComputedStyle(el).color), 'rgb(255, 74, 74)');
    assert.equal(await h.page.isVisible('text=secret text of the failure'), false);
    // "Error" stays: no timer empties it.
    await h.page.clock.runFor(10000);
    assert.equal(await h.text('#dynamicsStatus'), 'Error');
  });
});

describe('the transcript debug file', () => {
  test('opens through the native side and alerts only when there is nothing or it failed', async () => {
    const cases = [
      [{ value: 'opened' }, []],
      [{ value: 'no transcript recorded' }, ['No transcript recorded yet.']],
      [{ error: 'xdg-open failed' }, ['Error opening transcript file: xdg-open failed']],
    ];
    for (const [answer, alerts] of cases) {
      const h = await suite.openReady({ commands: { open_transcript_debug: answer } });
      await openSettings(h);
      const url = h.page.url();
      await h.page.click('#transcriptDebugLink');
      await h.waitForInvoke('open_transcript_debug');
      if (alerts.length > 0) await poll(() => h.dialogs.length > 0, 'the alert');
      await h.settleDown();
      assert.deepEqual(h.dialogs, alerts, JSON.stringify(answer));
      assert.equal(h.page.url(), url, 'the link does not navigate');
    }
  });
});

describe('the update check', () => {
  const card = (h) =>
    h.page.$eval('#updateStatus', (box) => {
      const cardElement = box.querySelector('.update-card');
      const link = box.querySelector('a');
      return {
        // One entry per line of the card.
        text: cardElement ? [...cardElement.children].map((el) => el.textContent).join('\n') : box.textContent,
        border: cardElement && getComputedStyle(cardElement).borderLeftColor,
        heading: cardElement && getComputedStyle(cardElement.firstElementChild).color,
        link: link && { href: link.getAttribute('href'), target: link.target, text: link.textContent },
        elements: [...box.querySelectorAll('*')].map((el) => el.tagName.toLowerCase()),
      };
    });

  const update = (fields) => ({
    value: {
      current_version: '0.1.2',
      download_url: 'https://updates.example/tesmara-0.2.0.tar.gz',
      has_update: true,
      latest_version: '0.2.0',
      release_notes: 'Faster transcription.',
      ...fields,
    },
  });

  test('shows a newer version, the same version or the error, and enables the button again', async () => {
    const cases = [
      {
        name: 'newer',
        answer: update({}),
        text: '🆕 Update Available!\nCurrent: 0.1.2\nLatest: 0.2.0\nFaster transcription.\n⬇️ Download Update',
        border: 'rgb(68, 255, 155)',
        link: { href: 'https://updates.example/tesmara-0.2.0.tar.gz', target: '_blank', text: '⬇️ Download Update' },
      },
      {
        name: 'same',
        answer: update({ has_update: false, latest_version: '0.1.2' }),
        text: '✅ Up to Date\nCurrent Version: 0.1.2\nYou have the latest version installed.',
        border: 'rgb(74, 158, 255)',
        link: null,
      },
      {
        name: 'error',
        answer: { error: 'Failed to fetch version info: timed out' },
        text: '❌ Error\nFailed to check for updates: Failed to fetch version info: timed out',
        border: 'rgb(255, 68, 68)',
        link: null,
      },
    ];
    for (const { name, answer, text, border, link } of cases) {
      const h = await suite.openReady({ commands: { check_for_updates: { defer: true } } });
      await openSettings(h);
      assert.equal(await h.text('#updateStatus'), 'Status will appear here...');
      await h.page.click('#checkUpdateBtn');
      await h.waitForInvoke('check_for_updates');
      assert.equal(await h.text('#updateStatus'), 'Checking for updates...', name);
      assert.equal(await h.page.isDisabled('#checkUpdateBtn'), true, name);
      await h.settle('check_for_updates', answer);
      await h.waitFor(() => !document.getElementById('checkUpdateBtn').disabled, 'the button');
      const shown = await card(h);
      assert.equal(shown.text, text, name);
      assert.equal(shown.border, border, name);
      assert.equal(shown.heading, border, name);
      assert.deepEqual(shown.link, link, name);
    }
  });

  test('only an https download address becomes the link, and every outside text stays text', async () => {
    const cases = [
      ['http://updates.example/setup.tar.gz', null],
      ['javascript:window.__injected=true', null],
      ['not a url', null],
      [null, null],
      ['https://updates.example/a?b=<c>', 'https://updates.example/a?b=%3Cc%3E'],
    ];
    for (const [url, href] of cases) {
      const h = await suite.openReady({
        commands: {
          check_for_updates: update({
            download_url: url,
            current_version: MARKUP,
            latest_version: '<i>9</i>',
            release_notes: MARKUP,
          }),
        },
      });
      await openSettings(h);
      await h.page.click('#checkUpdateBtn');
      await h.waitFor(() => document.querySelector('#updateStatus .update-card') !== null, 'the card');
      const shown = await card(h);
      assert.equal(shown.link.href, href, String(url));
      assert.ok(shown.text.includes(`Current: ${MARKUP}`));
      assert.ok(shown.text.includes('Latest: <i>9</i>'));
      assert.deepEqual(shown.elements, ['div', 'h4', 'p', 'strong', 'p', 'strong', 'p', 'a']);
      assert.equal(await h.page.evaluate(() => window.__injected), undefined);
    }
  });

  test('a failure text stays text', async () => {
    const h = await suite.openReady({ commands: { check_for_updates: { error: MARKUP } } });
    await openSettings(h);
    await h.page.click('#checkUpdateBtn');
    await h.waitFor(() => document.querySelector('#updateStatus .update-card') !== null, 'the card');
    assert.equal((await card(h)).text, `❌ Error\nFailed to check for updates: ${MARKUP}`);
    assert.equal(await h.page.evaluate(() => window.__injected), undefined);
  });
});

describe('the fixed markup of the dialog, the tab and the panel', () => {
  test('holds the texts, options and placeholders the user sees', async () => {
    const h = await suite.openReady();
    const read = await h.page.evaluate(() => {
      const text = (selector) => document.querySelector(selector)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
      const options = (id) => [...document.getElementById(id).options].map((option) => [option.value, option.textContent]);
      const placeholders = [...document.querySelectorAll('#crmTabContent input')].map((input) => [input.id, input.type, input.placeholder, input.autocomplete]);
      return {
        tabs: [...document.querySelectorAll('#settingsModal .tab-button')].map((tab) => [tab.id, tab.textContent, tab.classList.contains('active')]),
        footer: [text('#cancelPromptBtn'), text('#savePromptBtn')],
        models: options('modelSelector'),
        providers: options('crmProviderSelect'),
        types: options('crmObjectTypeSelect').map(([value]) => value),
        note: text('#generalTabContent > p'),
        debug: text('#transcriptDebugLink'),
        update: [text('#checkUpdateBtn'), text('#updateStatus')],
        placeholders,
        saves: ['saveSalesforceBtn', 'saveHubspotBtn', 'saveZohoBtn', 'saveDynamicsBtn'].map((id) => text(`#${id}`)),
        ragButtons: [text('#ragAddFilesBtn'), text('#ragBuildIndexBtn'), text('#ragReindexAllBtn')],
        ragStatus: text('#ragStatusBox'),
        ragList: text('#ragFileList'),
        panel: [text('#crmConfirmationSection h4'), text('#crmSendBtn'), text('#crmCancelBtn'), text('#crmStatus'), text('#crmDataPreview')],
      };
    });
    assert.deepEqual(read, {
      tabs: [
        ['generalTab', 'General', true],
        ['ragTab', 'RAG', false],
        ['crmTab', 'CRM', false],
      ],
      footer: ['Cancel', 'Save General Settings'],
      models: [
        [MAVERICK, 'Llama 4 Maverick (405B)'],
        [SCOUT, 'Llama 4 Scout (17B)'],
      ],
      providers: [
        ['SALESFORCE', 'Salesforce'],
        ['HUBSPOT', 'HubSpot'],
        ['ZOHO', 'Zoho'],
        ['DYNAMICS', 'Microsoft Dynamics 365'],
      ],
      types: ['Lead', 'Case', 'Task', 'Contact', 'Opportunity', 'Event'],
      note: 'Edit the prompt below. Use `{}` as a placeholder for the live audio transcript.',
      debug: '📝 Open Transcript Debug File',
      update: ['🔍 CHECK FOR UPDATES', 'Status will appear here...'],
      placeholders: [
        ['salesforceClientId', 'password', 'Enter Salesforce Client ID', 'off'],
        ['hubspotClientId', 'password', 'Enter HubSpot Client ID', 'off'],
        ['zohoClientId', 'password', 'Enter Zoho Client ID', 'off'],
        ['dynamicsTenantId', 'password', 'Enter Dynamics 365 Tenant ID', 'off'],
        ['dynamicsClientId', 'password', 'Enter Dynamics 365 Client ID', 'off'],
      ],
      saves: ['Save Salesforce', 'Save HubSpot', 'Save Zoho', 'Save Dynamics 365'],
      ragButtons: ['➕ Add Files', '⚙️ Build/Update Index', '🔄 Reindex All'],
      ragStatus: 'No files indexed yet.',
      ragList: 'No files yet. Click "Add Files".',
      panel: ['📋 CRM Data Confirmation', 'Send to CRM', 'Cancel', '', ''],
    });
    assert.equal(await h.page.$eval('#crmPromptTextarea', (el) => el.readOnly), true);
  });
});
