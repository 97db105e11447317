// The CRM confirmation panel: the record read from an answer in CRM mode, its preview, and the
// sign-in and creation that "Send to CRM" runs.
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

const FENCE = '```';
const TOKEN = { access_token: 'tok-123', refresh_token: 'ref-456', base_url: 'http://127.0.0.1:9/sf' };
const GREEN = 'rgb(74, 255, 74)';
const RED = 'rgb(255, 74, 74)';
const REVIEW = 'Review the data above and click "Send to CRM" to proceed.';
const AUTH_HINT = '. Please check your Salesforce client ID in settings and OAuth URLs in .env file.';

async function openCrmPage(commands = {}) {
  return suite.openReady({
    commands: {
      get_crm_integration_enabled: { value: true },
      get_crm_provider: { value: 'SALESFORCE' },
      get_crm_object_type: { value: 'Contact' },
      crm_authorize: { value: TOKEN },
      crm_create_contact: { value: '{"id":"003xx","success":true}' },
      ...commands,
    },
    bridge: { '/kiv/ask': { status: 200, body: '' } },
  });
}

// One ask in CRM mode whose answer is `body`.
async function ask(h, body) {
  h.setBridge('/kiv/ask', { status: 200, body });
  await h.page.evaluate(() => {
    document.getElementById('status').textContent = '';
  });
  await h.page.click('#questionButton');
  await h.waitForStatus('Analysis complete.');
}

const panel = (h) =>
  h.page.evaluate(() => {
    const section = document.getElementById('crmConfirmationSection');
    const status = document.getElementById('crmStatus');
    return {
      shown: getComputedStyle(section).display !== 'none',
      preview: document.getElementById('crmDataPreview').textContent,
      status: status.textContent,
      colour: getComputedStyle(status).color,
      answerBox: document.getElementById('transcription').textContent,
    };
  });

const CONTACT = { FirstName: 'Ada', LastName: 'Lovelace', Email: 'ada@example.org', Phone: '+44 1', Title: 'CTO', Department: 'R&D' };

describe('reading the record from an answer', () => {
  const json = JSON.stringify(CONTACT);
  const PREVIEW = 'FirstName: Ada\nLastName: Lovelace\nEmail: ada@example.org\nPhone: +44 1\nTitle: CTO\nDepartment: R&D';
  const readable = [
    ['the record alone, white space around it', `\n  ${json}\t\n`],
    ['a json fence with prose around it', `Here it is:\n${FENCE}json\n${json}\n${FENCE}\nThanks.`],
    ['the first of two json blocks', `${FENCE}json ${json} ${FENCE} and ${FENCE}json {"FirstName": "Second"} ${FENCE}`],
    ['a bare fence', `${FENCE}\n${json}\n${FENCE}`],
  ];
  for (const [name, answer] of readable) {
    test(`${name} gives the record`, async () => {
      const h = await openCrmPage();
      await h.page.evaluate(() => {
        document.getElementById('transcription').textContent = 'earlier answer';
      });
      await ask(h, answer);
      assert.deepEqual(await panel(h), { shown: true, preview: PREVIEW, status: REVIEW, colour: GREEN, answerBox: 'earlier answer' });
    });
  }

  test('the preview writes each member as text, in the order of the answer', async () => {
    const h = await openCrmPage();
    await ask(h, '{"Subject": "Call", "Amount": 500.0, "Ratio": 0.25, "IsAllDayEvent": true, "Location": null, "Notes": "<b>x</b>", "Tags": ["a", 1], "Extra": {"k": null}}');
    assert.equal(
      (await panel(h)).preview,
      'Subject: Call\nAmount: 500\nRatio: 0.25\nIsAllDayEvent: true\nLocation: null\nNotes: <b>x</b>\nTags: ["a",1]\nExtra: {"k":null}',
    );
    assert.equal(await h.page.$$eval('#crmDataPreview b', (els) => els.length), 0);
  });

  test('an unreadable answer is shown as an answer with a red message, keeping the earlier record', async () => {
    const cases = [
      ['an upper-case JSON tag', `${FENCE}JSON\n${JSON.stringify({ LastName: 'Upper' })}\n${FENCE}`],
      ['another language tag', `${FENCE}js\n${JSON.stringify({ LastName: 'Js' })}\n${FENCE}`],
      ['a json fence without a closing one', `${FENCE}json\n${JSON.stringify({ LastName: 'Open' })}`],
      ['prose around a record without a fence', `Sure: ${JSON.stringify({ LastName: 'Prose' })}`],
      ['a JSON value that is not an object', '[{"LastName": "Array"}]'],
      ['markup', MARKUP],
    ];
    const h = await openCrmPage();
    await ask(h, JSON.stringify(CONTACT));
    const earlier = (await panel(h)).preview;
    for (const [name, answer] of cases) {
      await ask(h, answer);
      const shown = await panel(h);
      assert.equal(shown.shown, true, name);
      assert.equal(shown.preview, earlier, name);
      assert.equal(shown.colour, RED, name);
      assert.match(shown.status, /^Invalid JSON response: .+\. Please try again\.$/s, name);
      assert.equal(shown.answerBox, `AI Response:${answer}`, name);
    }
    assert.equal(await h.page.evaluate(() => window.__injected), undefined);

    // "Send to CRM" still sends the earlier, readable record.
    await h.page.click('#crmSendBtn');
    await h.waitForInvoke('crm_create_contact');
    const sent = (await h.invokeCalls()).find((call) => call.name === 'crm_create_contact').args;
    assert.equal(sent.lastName, 'Lovelace');
  });
});

describe('sending a record', () => {
  test('signs in, then creates the record, showing each step, and hides the panel 15000 ms after success', async () => {
    const h = await openCrmPage({
      get_crm_provider: { value: 'HUBSPOT' },
      get_crm_object_type: { value: 'Event' },
      crm_authorize: { defer: true },
      crm_create_contact: { defer: true },
    });
    await ask(h, JSON.stringify({ Subject: 'Demo', StartDateTime: '2026-01-06T10:00:00+01:00', EndDateTime: '2026-01-06T11:00:00+01:00', Location: 'Room 1', DurationInMinutes: 45, IsAllDayEvent: false, Description: 'Walkthrough' }));
    const before = (await h.invokeCalls()).length;
    await h.page.click('#crmSendBtn');
    await h.waitForInvoke('crm_authorize');
    assert.equal((await panel(h)).status, '🔐 Authenticating with Salesforce...');
    assert.equal(await h.page.isDisabled('#crmSendBtn'), true);
    await h.settle('crm_authorize', { value: TOKEN });
    await h.waitForInvoke('crm_create_contact');
    assert.equal((await panel(h)).status, '📝 Creating Event in Salesforce...');
    await h.settle('crm_create_contact', { value: '{"id":"00U"}' });
    await h.waitFor(() => !document.getElementById('crmSendBtn').disabled, 'the button');

    const calls = (await h.invokeCalls(before)).map(({ name, args }) => (args ? [name, args] : [name]));
    assert.deepEqual(calls, [
      ['get_crm_provider'],
      ['get_crm_object_type'],
      // Sending always goes to Salesforce, whatever provider is saved.
      ['crm_authorize', { providerName: 'SALESFORCE' }],
      [
        'crm_create_contact',
        {
          providerName: 'SALESFORCE',
          accessToken: 'tok-123',
          baseUrl: 'http://127.0.0.1:9/sf',
          objectType: 'Event',
          firstName: '',
          lastName: '',
          email: '',
          subject: 'Demo',
          description: 'Walkthrough',
          startDateTime: '2026-01-06T10:00:00+01:00',
          endDateTime: '2026-01-06T11:00:00+01:00',
          location: 'Room 1',
          durationInMinutes: 45,
          eventType: '',
          isAllDayEvent: false,
        },
      ],
    ]);
    let shown = await panel(h);
    assert.equal(shown.status, '✅ Successfully created Event in HUBSPOT! Check your Salesforce org.');
    assert.equal(shown.colour, GREEN);
    // The token never reaches the page's text.
    assert.equal(await h.page.evaluate(() => document.body.innerText.includes('tok-123')), false);

    await h.page.clock.runFor(14999);
    assert.equal((await panel(h)).shown, true);
    await h.page.clock.runFor(1);
    shown = await panel(h);
    assert.equal(shown.shown, false);
    assert.equal(shown.status, '');
  });

  test('each object type sends its own members in the three typed arguments', async () => {
    const record = {
      FirstName: 'Ada',
      LastName: 'Lovelace',
      Email: null,
      Phone: '+44 1',
      Title: 'CTO',
      Department: 'R&D',
      Subject: 'Follow-up',
      StartDateTime: '2026-01-06T10:00:00Z',
      EndDateTime: '2026-01-06T11:00:00Z',
      ActivityDate: '2026-01-07',
      Name: 'Big deal',
      CloseDate: '2026-03-31',
      Description: '',
      Location: 0,
      DurationInMinutes: 0,
      IsAllDayEvent: null,
    };
    const cases = [
      ['Contact', ['+44 1', 'CTO', 'R&D']],
      ['Lead', ['+44 1', 'CTO', 'R&D']],
      ['Event', ['Follow-up', '2026-01-06T10:00:00Z', '2026-01-06T11:00:00Z']],
      ['Task', ['Follow-up', '2026-01-07', '']],
      ['Case', ['Follow-up', '', '']],
      ['Opportunity', ['Big deal', '2026-03-31', '']],
    ];
    const h = await openCrmPage();
    await ask(h, JSON.stringify(record));
    for (const [index, [objectType, [subject, startDateTime, endDateTime]]] of cases.entries()) {
      // The type saved at the moment of sending counts, not the one of the ask.
      await h.setCommand('get_crm_object_type', { value: objectType });
      await h.page.click('#crmSendBtn');
      await h.waitForInvoke('crm_create_contact', index + 1);
      const sent = (await h.invokeCalls()).filter((call) => call.name === 'crm_create_contact').at(-1).args;
      assert.deepEqual(
        { objectType: sent.objectType, subject: sent.subject, startDateTime: sent.startDateTime, endDateTime: sent.endDateTime },
        { objectType, subject, startDateTime, endDateTime },
        objectType,
      );
      // Null, empty and zero members go as the empty text; a zero duration as 60 and a null
      // all-day flag as false.
      assert.deepEqual(
        [sent.firstName, sent.lastName, sent.email, sent.description, sent.location, sent.durationInMinutes, sent.isAllDayEvent, sent.eventType],
        ['Ada', 'Lovelace', '', '', '', 60, false, ''],
        objectType,
      );
      await h.waitFor(() => !document.getElementById('crmSendBtn').disabled, 'the button');
      assert.equal((await panel(h)).status, `✅ Successfully created ${objectType} in SALESFORCE! Check your Salesforce org.`);
    }
    // The record stays held: every click sent it again, each after a sign-in of its own.
    assert.equal((await h.invokes()).filter((name) => name === 'crm_authorize').length, cases.length);
  });

  test('failures show the red error, send nothing after a failed check and hide the panel after 20000 ms', async () => {
    const auth = (inner) => `❌ Error: Error: Salesforce authentication failed: ${inner}${AUTH_HINT}`;
    const cases = [
      { name: 'Contact without LastName', type: 'Contact', record: { FirstName: 'A', LastName: '  ' }, status: '❌ Error: Error: LastName is required for Salesforce Contact creation', reached: [] },
      { name: 'Event without Subject', type: 'Event', record: { DurationInMinutes: 30 }, status: '❌ Error: Error: Subject is required for Salesforce Event creation', reached: [] },
      { name: 'Event with a negative duration', type: 'Event', record: { Subject: 'S', DurationInMinutes: -5 }, status: '❌ Error: Error: DurationInMinutes must be a positive number', reached: [] },
      { name: 'sign-in already running', type: 'Lead', record: {}, authorize: { error: 'A CRM sign-in is already in progress' }, status: auth('A CRM sign-in is already in progress'), reached: ['crm_authorize'] },
      { name: 'sign-in time-out', type: 'Lead', record: {}, authorize: { error: 'No OAuth redirect arrived within 300 seconds' }, status: auth('No OAuth redirect arrived within 300 seconds'), reached: ['crm_authorize'] },
      { name: 'no client id', type: 'Case', record: {}, authorize: { error: 'Salesforce client ID not set in config' }, status: auth('Salesforce client ID not set in config'), reached: ['crm_authorize'] },
      { name: 'no access token', type: 'Case', record: {}, authorize: { value: { ...TOKEN, access_token: '' } }, status: auth('Error: No access token received from Salesforce'), reached: ['crm_authorize'] },
      { name: 'the CRM refuses', type: 'Task', record: {}, create: { error: `Salesforce API error: ${MARKUP}` }, status: `❌ Error: Salesforce API error: ${MARKUP}`, reached: ['crm_authorize', 'crm_create_contact'] },
      { name: 'the settings cannot be read', type: 'Task', record: {}, provider: { error: 'settings unreadable' }, status: '❌ Error: settings unreadable', reached: [] },
    ];
    for (const { name, type, record, authorize, create, provider, status, reached } of cases) {
      const h = await openCrmPage({ get_crm_object_type: { value: type } });
      await ask(h, JSON.stringify(record));
      if (authorize) await h.setCommand('crm_authorize', authorize);
      if (create) await h.setCommand('crm_create_contact', create);
      if (provider) await h.setCommand('get_crm_provider', provider);
      const before = (await h.invokeCalls()).length;
      await h.page.click('#crmSendBtn');
      await h.waitFor(() => document.getElementById('crmStatus').textContent.startsWith('❌'), name);
      await h.waitFor(() => !document.getElementById('crmSendBtn').disabled, 'the button');
      const shown = await panel(h);
      assert.equal(shown.status, status, name);
      assert.equal(shown.colour, RED, name);
      const called = (await h.invokeCalls(before)).map((call) => call.name).filter((n) => n.startsWith('crm_'));
      assert.deepEqual(called, reached, name);
      await h.page.clock.runFor(19999);
      assert.equal((await panel(h)).shown, true, name);
      await h.page.clock.runFor(1);
      assert.deepEqual([(await panel(h)).shown, (await panel(h)).status], [false, ''], name);
      assert.equal(await h.page.evaluate(() => window.__injected), undefined, name);
    }
  });

  test('an Event whose duration is zero passes the checks and is sent with 60', async () => {
    const h = await openCrmPage({ get_crm_object_type: { value: 'Event' } });
    await ask(h, '{"Subject": "Sync", "DurationInMinutes": 0}');
    await h.page.click('#crmSendBtn');
    await h.waitForInvoke('crm_create_contact');
    const sent = (await h.invokeCalls()).find((call) => call.name === 'crm_create_contact').args;
    assert.equal(sent.durationInMinutes, 60);
  });
});

describe('Cancel', () => {
  test('hides the panel and forgets the record; running timers still fire', async () => {
    const h = await openCrmPage({ get_crm_object_type: { value: 'Lead' }, crm_authorize: { error: 'denied' } });
    await ask(h, JSON.stringify(CONTACT));
    // A failed send starts the 20000 ms hide timer.
    await h.page.click('#crmSendBtn');
    await h.waitFor(() => document.getElementById('crmStatus').textContent.startsWith('❌'), 'the failure');
    await h.page.click('#crmCancelBtn');
    let shown = await panel(h);
    assert.deepEqual([shown.shown, shown.status], [false, '']);
    assert.notEqual(shown.preview, '', 'the preview text stays, hidden');

    // With the record forgotten, an unreadable answer leaves nothing to send.
    await ask(h, 'not json');
    await h.page.click('#crmSendBtn');
    await h.waitFor(() => document.getElementById('crmStatus').textContent.startsWith('❌'), 'the failure');
    assert.equal((await panel(h)).status, '❌ Error: Error: No CRM data available');

    // The first send's timer hides the panel even though the later ask showed it again.
    await ask(h, JSON.stringify(CONTACT));
    await h.page.clock.runFor(20000);
    shown = await panel(h);
    assert.deepEqual([shown.shown, shown.status], [false, '']);
  });
});
