// CRM sign-in and record creation in the real application, for all four providers, against local
// stand-ins: the page's script object calls crm_authorize, the application opens the "browser"
// (a stand-in xdg-open first on PATH that follows the authorization URL's redirect like a user
// who signs in), exchanges the code at the token stand-in, and crm_create_contact posts the
// record to the REST stand-in. The endpoints come from a .env file beside the executable.
//
// Needs KIV_BUILD_DIR (the build folder holding bin/tesmara) and DISPLAY.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_PORT, assertCanRun, buildDir, cleanups, noBuild } from './preconditions.mjs';
import { invoke, startCrmStandIn, writeFakeBrowser } from './stand-ins.mjs';
import { freePort, poll, prepareApp, startSession } from './webdriver.mjs';

const PROVIDERS = [
  { name: 'SALESFORCE', prefix: 'SF', save: 'save_salesforce_client_id', objectType: 'Lead',
    path: '/sf/services/data/v61.0/sobjects/Lead', authorization: 'Bearer at-SALESFORCE' },
  { name: 'HUBSPOT', prefix: 'HS', save: 'save_hubspot_client_id', objectType: 'Contact',
    path: '/hs/crm/v3/objects/contacts', authorization: 'Bearer at-HUBSPOT' },
  { name: 'ZOHO', prefix: 'ZOHO', save: 'save_zoho_client_id', objectType: 'Contact',
    path: '/zoho/crm/v2/Contacts', authorization: 'Zoho-oauthtoken at-ZOHO' },
  { name: 'DYNAMICS', prefix: 'DYN', save: 'save_dynamics_client_id', objectType: 'Contact',
    path: '/dyn/api/data/v9.2/contacts', authorization: 'Bearer at-DYNAMICS' },
];

test('signs in to each CRM and creates a record there', {
  timeout: 180000,
  skip: noBuild,
}, async (t) => {
  await assertCanRun({ ports: [BRIDGE_PORT] });
  const defer = cleanups(t);
  const crm = await startCrmStandIn();
  defer(() => crm.close());
  const app = prepareApp(buildDir);
  defer(() => app.remove());
  const fakeBin = join(app.root, 'fake-bin');
  writeFakeBrowser(fakeBin);
  const loopback = await freePort();
  const env = [`LOOPBACK_PORT=${loopback}`];
  for (const p of PROVIDERS) {
    env.push(`${p.prefix}_SCOPES="crm offline_access"`);
    env.push(`${p.prefix}_AUTH_URL=${crm.base}/authorize/${p.name}?prompt=login`);
    env.push(`${p.prefix}_TOKEN_URL=${crm.base}/token/${p.name}`);
  }
  env.push(`HS_API_BASE_URL=${crm.base}/hs`, `ZOHO_API_BASE_URL=${crm.base}/zoho/`, `DYN_API_BASE_URL=${crm.base}/dyn`);
  writeFileSync(join(app.root, 'bin', 'resources', '.env'), `${env.join('\n')}\n`);

  const session = await startSession({
    binary: app.binary,
    env: { ...app.env, PATH: `${fakeBin}:${process.env.PATH}` },
    defer,
  });
  await poll(() => session.execute('return !!window.__KIV__;').catch(() => false), 'the page', 20000);

  assert.deepEqual(await invoke(session, 'crm_authorize', { providerName: 'SALESFORCE' }), {
    error: 'Salesforce client ID not set in config',
  });
  for (const p of PROVIDERS) {
    assert.deepEqual(await invoke(session, p.save, { clientId: `client-${p.name}` }), { value: null });
  }

  for (const p of PROVIDERS) {
    const signedIn = await invoke(session, 'crm_authorize', { providerName: p.name });
    assert.ok(signedIn.value, `${p.name}: ${signedIn.error}`);
    assert.deepEqual(Object.keys(signedIn.value), ['access_token', 'refresh_token', 'base_url']);
    assert.equal(signedIn.value.access_token, `at-${p.name}`);
    assert.equal(signedIn.value.refresh_token, `rt-${p.name}`);

    const created = await invoke(session, 'crm_create_contact', {
      providerName: p.name,
      accessToken: signedIn.value.access_token,
      baseUrl: signedIn.value.base_url,
      objectType: p.objectType,
      firstName: 'Ada',
      lastName: 'Lovelace',
      email: 'ada@example.com',
      subject: 'Follow-up',
      description: 'Asked for the price list.',
      startDateTime: '2026-12-18',
      endDateTime: '2026-12-18',
      location: 'Call',
      durationInMinutes: 30,
      eventType: 'Call',
      isAllDayEvent: false,
    });
    assert.ok(created.value, `${p.name}: ${created.error}`);
    assert.equal(JSON.parse(created.value).id, `created ${p.path}`);
    const posted = crm.requests.at(-1);
    assert.equal(posted.method, 'POST');
    assert.equal(posted.url, p.path);
    assert.equal(posted.headers.authorization, p.authorization);
    // Each CRM names the fields its own way; the record's values are in the JSON body.
    assert.ok(JSON.stringify(JSON.parse(posted.body)).includes('"ada@example.com"'), posted.body);
  }
  const tokenRequests = crm.requests.filter((r) => r.url.startsWith('/token/'));
  assert.equal(tokenRequests.length, 4);
  for (const r of tokenRequests) assert.equal(r.headers['content-type'], 'application/x-www-form-urlencoded');
});
