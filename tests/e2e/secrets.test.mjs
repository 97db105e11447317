// Secrets stay where they belong in the real application. A run with a distinctive API key, OAuth
// code and tokens sets the key in the page, adds a knowledge-base document, asks in CRM mode,
// signs in to the CRM stand-in and creates the record there, then asks once more. Afterwards each
// secret, in clear and in the encodings it could travel in, is looked for in the application's
// standard output and error, in every file the run left in its private HOME, XDG and temporary
// folders, in the address the browser was asked to open, and in every request the stand-ins
// received. The only places a secret may appear are the ones that need it: the API key in the
// chat request's Authorization header, the code and the PKCE verifier in the token request's form,
// the access token in the record request's Authorization header, and the refresh token nowhere.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara and make_test_model), DISPLAY and a
// Secret Service on the session bus (the test script's private services).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { lstatSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { invoke, startChatStandIn, startCrmStandIn, writeFakeBrowser } from './stand-ins.mjs';
import { freePort, poll, prepareApp, startSession } from './webdriver.mjs';

const LEAD_PATH = '/sf/services/data/v61.0/sobjects/Lead';

// Each run has its own values, so nothing left from another run can be taken for a leak. The code
// and the refresh token hold "/", "+" and "=" so that their URL-encoded forms differ from the clear
// text; the access token has the "!" of real Salesforce tokens.
const tag = randomBytes(6).toString('hex');
const API_KEY = `gsk_LeakProbeApiKey${tag}Zq7`;
const CODE = `LeakProbe/Code+${tag}=x`;
const ACCESS_TOKEN = `00D.LeakProbeAccess-${tag}!AQ`;
const REFRESH_TOKEN = `5Aep.LeakProbeRefresh/${tag}+R==`;

// The forms a secret can take on its way to a file, a log or a request: clear UTF-8, URL and
// form encoding, JSON with escaped slashes, UTF-16 (WebKit's storage keeps texts so), and Base64
// in both alphabets. Inside longer data a text's Base64 depends on where it starts in a group of
// three bytes, so for each of the three offsets the characters that only its own bytes decide
// are searched.
function formsOf(secret) {
  const bytes = Buffer.from(secret, 'utf8');
  const forms = [
    ['clear', bytes],
    ['URL-encoded', Buffer.from(encodeURIComponent(secret))],
    ['form-encoded', Buffer.from(new URLSearchParams({ v: secret }).toString().slice('v='.length))],
    ['JSON-escaped', Buffer.from(JSON.stringify(secret).slice(1, -1).replaceAll('/', '\\/'))],
    ['UTF-16', Buffer.from(secret, 'utf16le')],
  ];
  for (let offset = 0; offset < 3; offset += 1) {
    const text = Buffer.concat([Buffer.alloc(offset), bytes]).toString('base64');
    const inner = text.slice(offset === 0 ? 0 : 4, 4 * Math.floor((offset + bytes.length) / 3));
    forms.push([`Base64 at offset ${offset}`, Buffer.from(inner)]);
    forms.push([`base64url at offset ${offset}`, Buffer.from(inner.replaceAll('+', '-').replaceAll('/', '_'))]);
  }
  const seen = new Set();
  return forms.filter(([, form]) => !seen.has(form.toString('hex')) && seen.add(form.toString('hex')));
}

// Every regular file below `folder`, except those under the folders in `skip`.
function filesBelow(folder, skip) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (skip.includes(path)) continue;
    const info = lstatSync(path);
    if (info.isDirectory()) found.push(...filesBelow(path, skip));
    else if (info.isFile()) found.push(path);
  }
  return found;
}

// A request as one text, leaving out the headers named in `without`.
const requestText = (request, without = [], body = request.body) =>
  [
    `${request.method} ${request.url}`,
    ...Object.entries(request.headers)
      .filter(([name]) => !without.includes(name))
      .map(([name, value]) => `${name}: ${value}`),
    '',
    body,
  ].join('\n');

const found = (data, secret) => formsOf(secret).some(([, needle]) => data.includes(needle));

test('the search finds a secret in each of its encodings, wherever it starts', () => {
  const secret = 'Probe/se+cret=1';
  for (let before = 0; before < 3; before += 1) {
    const data = Buffer.concat([randomBytes(before + 5), Buffer.from(secret), randomBytes(4)]);
    for (const encoded of [data.toString('base64'), data.toString('base64url')]) {
      assert.ok(found(Buffer.from(`prefix ${encoded} suffix`), secret), `${before} ${encoded}`);
    }
    assert.ok(found(Buffer.concat([randomBytes(before), Buffer.from(secret, 'utf16le')]), secret));
  }
  const texts = [
    encodeURIComponent(secret),
    `a=${new URLSearchParams({ s: secret })}`,
    JSON.stringify({ s: secret }).replaceAll('/', '\\/'),
  ];
  for (const text of texts) assert.ok(found(Buffer.from(text), secret), text);
  assert.ok(!found(Buffer.from(`Probe/se cret=1 ${Buffer.from('Probe/se').toString('base64')}`), secret));
});

const shellQuote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// The API key is sealed with a master key from the desktop keyring, or, without a Secret
// Service, from a key file beside the settings; both ways must keep it out of every file.
const KEYRINGS = [
  { name: 'with the desktop keyring', env: {}, keyFile: false, needsKeyring: true },
  { name: 'with no Secret Service', env: { DBUS_SESSION_BUS_ADDRESS: '' }, keyFile: true, needsKeyring: false },
];

for (const keyring of KEYRINGS) test(`no secret appears outside the one request that needs it, ${keyring.name}`, {
  timeout: 120000,
  skip: noBuild,
}, async (t) => {
  await assertCanRun({ tools: ['make_test_model'], keyring: keyring.needsKeyring, ports: [BRIDGE_PORT] });
  const record = { FirstName: 'Ada', LastName: 'Lovelace', Company: 'Engines Ltd', Email: 'ada@example.com' };
  // Cleaned up in the reverse order: the application first, its folders last.
  const defer = cleanups(t);
  const chat = await startChatStandIn(`Here is the lead:\n\`\`\`json\n${JSON.stringify(record, null, 2)}\n\`\`\``);
  defer(() => chat.close());
  const crm = await startCrmStandIn({
    code: CODE,
    tokens: () => ({ access_token: ACCESS_TOKEN, refresh_token: REFRESH_TOKEN }),
  });
  defer(() => crm.close());
  const app = prepareApp(buildDir);
  defer(() => app.remove());
  execFileSync(resolve(buildDir, 'bin/make_test_model'), [app.modelPath]);
  const fakeBin = join(app.root, 'fake-bin');
  const opened = join(fakeBin, 'opened.txt');
  writeFakeBrowser(fakeBin, { code: CODE, urlLog: opened });
  const temporary = join(app.root, 'tmp');
  mkdirSync(temporary);
  const loopback = await freePort();
  writeFileSync(
    join(app.root, 'bin', 'resources', '.env'),
    [`LOOPBACK_PORT=${loopback}`, 'SF_SCOPES="api refresh_token"', `SF_AUTH_URL=${crm.base}/authorize/SALESFORCE`,
      `SF_TOKEN_URL=${crm.base}/token/SALESFORCE`, ''].join('\n'),
  );
  // The driver starts this launcher, which becomes the application (same process, same
  // environment) with its standard output and error kept in files.
  const stdoutFile = join(app.root, 'stdout.txt');
  const stderrFile = join(app.root, 'stderr.txt');
  const launcher = join(app.root, 'launch-tesmara');
  writeFileSync(
    launcher,
    `#!/bin/sh\nexec ${shellQuote(app.binary)} "$@" >${shellQuote(stdoutFile)} 2>${shellQuote(stderrFile)}\n`,
    { mode: 0o755 },
  );

  const session = await startSession({
    binary: launcher,
    env: {
      ...app.env,
      ...keyring.env,
      TMPDIR: temporary,
      KIV_GROQ_BASE_URL: chat.base,
      PATH: `${fakeBin}:${process.env.PATH}`,
    },
    defer,
  });
  await poll(
    () => session.execute('return !!window.__KIV__ && !!document.getElementById("recordButton");').catch(() => false),
    'the page',
    20000,
  );

  // The key goes in the way a user enters it: typed into the page's field and saved.
  await session.type('#apiKey', API_KEY);
  await session.click('#saveApiKeyBtn');
  await poll(async () => (await session.text('#apiStatus')) === 'API key saved.', 'the saved key', 10000);
  for (const [name, args] of [
    ['save_enable_screenshots', { enabled: false }],
    ['save_salesforce_client_id', { clientId: 'client-SALESFORCE' }],
  ]) assert.deepEqual(await invoke(session, name, args), { value: null }, name);

  await session.execute('document.getElementById("settingsBtn").click();');
  await poll(() => session.visible('#settingsModal .modal-content'), 'the settings dialog', 10000);
  await session.execute('document.getElementById("ragTab").click();');
  await session.execute(
    `const input = document.getElementById('ragFilePicker');
     const picked = new DataTransfer();
     picked.items.add(new File([arguments[0]], 'plans.md', { type: 'text/markdown' }));
     input.files = picked.files;
     input.dispatchEvent(new Event('change'));`,
    ['Knowledge note: the blue plan ships in March.'],
  );
  await poll(async () => (await session.text('#ragStatusBox')) === 'Added 1 files successfully', 'the added file', 15000);
  await session.execute('document.getElementById("ragToggle").click();');
  await poll(async () => (await invoke(session, 'get_rag_enabled')).value === true, 'the knowledge-base switch', 10000);
  await session.execute('document.getElementById("generalTab").click();');
  await session.execute('document.getElementById("crmIntegrationToggle").click();');
  await session.execute('document.getElementById("savePromptBtn").click();');
  await poll(async () => (await invoke(session, 'get_crm_integration_enabled')).value === true, 'CRM mode', 10000);

  // Ask, confirm the record, sign in and create it; then ask again, after the tokens existed.
  await session.execute('document.getElementById("questionButton").click();');
  await poll(() => session.visible('#crmConfirmationSection'), 'the confirmation panel', 60000);
  await session.execute('document.getElementById("crmSendBtn").click();');
  await poll(() => crm.requests.some((r) => r.url === LEAD_PATH), 'the created Lead', 60000);
  await poll(async () => (await session.text('#crmStatus')).startsWith('✅'), 'the success status', 10000);
  await session.execute('document.getElementById("questionButton").click();');
  await poll(() => chat.requests.length === 2, 'the second ask', 60000);
  await poll(() => session.visible('#crmConfirmationSection'), 'the second confirmation panel', 60000);

  // Closing the session ends the application, so everything it writes is on disk.
  await session.stop();

  // The requests that need a secret carry exactly it, where it belongs.
  const [tokenRequest, ...otherTokenRequests] = crm.requests.filter((r) => r.url.startsWith('/token/'));
  assert.ok(tokenRequest, 'no token request');
  assert.equal(otherTokenRequests.length, 0);
  const form = new URLSearchParams(tokenRequest.body);
  assert.equal(form.get('code'), CODE);
  const verifier = form.get('code_verifier');
  assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
  const openedUrls = readFileSync(opened, 'utf8').split('\n').filter(Boolean);
  assert.equal(openedUrls.length, 1);
  // The verifier the stand-in received is the one the authorization address committed to.
  assert.equal(
    new URL(openedUrls[0]).searchParams.get('code_challenge'),
    createHash('sha256').update(verifier).digest('base64url'),
  );
  const leadRequests = crm.requests.filter((r) => r.url === LEAD_PATH);
  assert.equal(leadRequests.length, 1);
  assert.equal(leadRequests[0].headers.authorization, `Bearer ${ACCESS_TOKEN}`);
  for (const request of chat.requests) assert.equal(request.headers.authorization, `Bearer ${API_KEY}`);

  // Everything else that the run produced, as bytes, with the needed values taken out.
  const places = [
    ['standard output', readFileSync(stdoutFile)],
    ['standard error', readFileSync(stderrFile)],
    ['the address opened in the browser', Buffer.from(openedUrls[0])],
  ];
  for (const file of filesBelow(app.root, [fakeBin, stdoutFile, stderrFile, app.binary, app.modelPath])) {
    places.push([`file ${relative(app.root, file)}`, readFileSync(file)]);
  }
  chat.requests.forEach((request, i) => {
    places.push([`chat request ${i + 1}`, Buffer.from(requestText(request, ['authorization']))]);
  });
  crm.requests.forEach((request, i) => {
    const where = `CRM stand-in request ${i + 1} (${request.method} ${request.url})`;
    if (request === tokenRequest) {
      const rest = new URLSearchParams(tokenRequest.body);
      rest.delete('code');
      rest.delete('code_verifier');
      places.push([where, Buffer.from(requestText(request, [], rest.toString()))]);
    } else if (request.url === LEAD_PATH) {
      places.push([where, Buffer.from(requestText(request, ['authorization']))]);
    } else {
      places.push([where, Buffer.from(requestText(request))]);
    }
  });
  // The search sees what it should: the needed values in the requests that carry them.
  assert.ok(found(Buffer.from(requestText(chat.requests[0])), API_KEY));
  const wholeTokenRequest = Buffer.from(requestText(tokenRequest));
  assert.ok(found(wholeTokenRequest, CODE) && found(wholeTokenRequest, verifier));
  assert.ok(places.some(([where]) => where.endsWith('kiv.system/config.json')), 'the settings file was not written');
  assert.ok(places.some(([where]) => where.endsWith('rag_store/kb.sqlite')), 'the knowledge base was not written');
  assert.equal(places.some(([where]) => where.endsWith('kiv.system/master.key')), keyring.keyFile, 'the key file');

  const secrets = [
    ['the API key', API_KEY],
    ['the authorization code', CODE],
    ['the PKCE verifier', verifier],
    ['the access token', ACCESS_TOKEN],
    ['the refresh token', REFRESH_TOKEN],
  ];
  const leaks = [];
  for (const [name, secret] of secrets) {
    for (const [form, needle] of formsOf(secret)) {
      for (const [where, data] of places) {
        if (data.includes(needle)) leaks.push(`${name} (${form}) in ${where}`);
      }
    }
  }
  assert.deepEqual(leaks, []);
});
