// Stand-ins the end-to-end tests share: the page's commands called through the script object, the
// CRMs' token endpoint and REST interfaces, and a browser that signs in at once.

import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';

export const CODE = 'e2e-authorization-code';

// Runs one command through the page's script object; the answer crosses the driver as JSON
// text, so its members keep the order the page received.
export const invoke = async (session, name, args = {}) =>
  JSON.parse(
    await session.execute(
      `const [name, args] = arguments;
       try { return JSON.stringify({ value: await window.__KIV__.invoke(name, args) }); }
       catch (error) { return JSON.stringify({ error: String(error) }); }`,
      [name, args],
    ),
  );

// The CRMs' token endpoint and REST interfaces in one server. `code` is the authorization code the
// token endpoint accepts and `tokens` gives the tokens it answers for a provider.
const defaultTokens = (provider) => ({ access_token: `at-${provider}`, refresh_token: `rt-${provider}` });
export async function startCrmStandIn({ code = CODE, tokens = defaultTokens } = {}) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const pieces = [];
    request.on('data', (piece) => pieces.push(piece));
    request.on('end', () => {
      const body = Buffer.concat(pieces).toString('utf8');
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      const base = `http://127.0.0.1:${server.address().port}`;
      if (request.url.startsWith('/token/')) {
        const provider = request.url.slice('/token/'.length);
        const form = new URLSearchParams(body);
        if (form.get('code') !== code || form.get('grant_type') !== 'authorization_code' ||
            form.get('client_id') !== `client-${provider}` || !form.get('code_verifier')) {
          response.writeHead(400, { 'Content-Type': 'application/json' });
          response.end('{"error":"invalid_grant"}');
          return;
        }
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({
          ...tokens(provider),
          instance_url: `${base}/sf`,
          token_type: 'Bearer',
        }));
        return;
      }
      response.writeHead(201, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ id: `created ${request.url}` }));
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}

// A stand-in for xdg-open: it plays the user who signs in at the authorization page, sending the
// browser to the redirect URI with `code` and the state it was given. With `urlLog` it also
// appends each address it was asked to open to that file, one a line.
export function writeFakeBrowser(folder, { code = CODE, urlLog = null } = {}) {
  mkdirSync(folder, { recursive: true });
  const script = join(folder, 'xdg-open');
  const logUrl =
    urlLog === null ? '' : `require('node:fs').appendFileSync(${JSON.stringify(urlLog)}, process.argv[2] + '\\n');\n`;
  writeFileSync(script, `#!/usr/bin/env node
${logUrl}const url = new URL(process.argv[2]);
const redirect = new URL(url.searchParams.get('redirect_uri'));
redirect.searchParams.set('code', ${JSON.stringify(code)});
redirect.searchParams.set('state', url.searchParams.get('state'));
fetch(redirect).then((r) => r.text()).then(() => process.exit(0), () => process.exit(1));
`);
  chmodSync(script, 0o755);
}

// The chat-completions service: every request is kept (method, address, headers and body), every
// answer is `content`.
export async function startChatStandIn(content) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const pieces = [];
    request.on('data', (piece) => pieces.push(piece));
    request.on('end', () => {
      requests.push({
        method: request.method,
        url: request.url,
        headers: request.headers,
        body: Buffer.concat(pieces).toString('utf8'),
      });
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    // The text part of the last request's one user message.
    lastPrompt: () => JSON.parse(requests.at(-1).body).messages[0].content[0].text,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}

// A voiced, syllable-like sound: a 140 Hz pulse train with a few harmonics, switched on and off
// four times a second, as 48 kHz mono 16-bit PCM.
export function writeSpeechLikeWav(path, seconds) {
  const rate = 48000;
  const samples = rate * seconds;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) {
    const t = i / rate;
    let value = 0;
    for (let harmonic = 1; harmonic <= 8; harmonic += 1) value += Math.sin(2 * Math.PI * 140 * harmonic * t) / harmonic;
    const syllable = 0.5 - 0.5 * Math.cos(2 * Math.PI * 4 * t);
    data.writeInt16LE(Math.round(value * syllable * 0.25 * 32767), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}
