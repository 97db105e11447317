// The "RAG" tab of the settings dialog: the switch, the status line, the document list with its
// removal, adding files through the file input, and the index buttons.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { MARKUP, poll, startSuite } from './helpers/harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite.close();
});

const status = (fields) => ({ value: { chunk_count: 0, doc_count: 0, last_indexed: 'Not implemented yet', rag_enabled: true, ...fields } });
const TWO_FILES = [
  { id: 7, path: '/home/u/notes/pricing.md', size: 1536, title: 'pricing.md' },
  { id: 3, path: 'C:\\docs\\old\\faq.txt', size: 100, title: '' },
];

// Opens the dialog on the RAG tab and waits until the tab's refresh has drawn the list.
async function openRagTab(options = {}) {
  const h = await suite.openReady(options);
  await h.page.click('#settingsBtn');
  await h.waitForInvoke('rag_list_files');
  await h.page.click('#ragTab');
  await h.waitForInvoke('rag_list_files', 2);
  await h.settleDown();
  return h;
}

const statusLine = (h) => h.text('#ragStatusBox');
const rows = (h) =>
  h.page.$$eval('#ragFileList > *', (elements) =>
    elements.map((row) =>
      row.classList.contains('rag-file-row')
        ? {
            name: row.querySelector('.rag-file-name').textContent,
            size: row.querySelector('.rag-file-size').textContent,
            id: row.querySelector('.rag-remove-btn').getAttribute('data-id'),
            button: row.querySelector('.rag-remove-btn').textContent,
          }
        : { placeholder: row.textContent },
    ),
  );
const PLACEHOLDER = [{ placeholder: 'No files yet. Click "Add Files".' }];
const callsSince = async (h, before) => (await h.invokeCalls(before)).map(({ name, args }) => (args ? [name, args] : [name]));

describe('the status line and the list', () => {
  test('the status line is written from the knowledge base answer', async () => {
    const cases = [
      [status({ doc_count: 2 }), 'RAG: Enabled | Documents: 2 | Chunks: 0 | Last indexed: Not implemented yet', true],
      [status({ rag_enabled: false, doc_count: 4, chunk_count: 9 }), 'RAG: Disabled | Documents: 4 | Chunks: 9 | Last indexed: Not implemented yet', false],
      // Without a last-indexed text the blank before it is still written.
      [status({ last_indexed: '', doc_count: 1 }), 'RAG: Enabled | Documents: 1 | Chunks: 0 ', true],
      [{ value: { rag_enabled: true } }, 'RAG: Enabled | Documents: 0 | Chunks: 0 ', true],
    ];
    for (const [answer, line, enabled] of cases) {
      const h = await openRagTab({ commands: { rag_status: answer } });
      assert.equal(await statusLine(h), line);
      // The switch follows the knowledge base's own answer.
      assert.equal(await h.page.isChecked('#ragToggle'), enabled, line);
    }
  });

  test('lists each document with its name and size, newest first as answered, and the placeholder when empty', async () => {
    const h = await openRagTab({
      commands: {
        rag_list_files: {
          value: [...TWO_FILES, { id: 12, path: 'empty.txt', size: 0, title: MARKUP }, { id: 13, path: '', size: 1024 * 1024 * 3, title: 'big' }],
        },
      },
    });
    assert.deepEqual(await rows(h), [
      { name: 'pricing.md', size: '1.5 KB', id: '7', button: 'Remove' },
      // An empty title falls back to the last part of the path, after a slash or a backslash.
      { name: 'faq.txt', size: '0.1 KB', id: '3', button: 'Remove' },
      { name: MARKUP, size: '0.0 KB', id: '12', button: 'Remove' },
      { name: 'big', size: '3072.0 KB', id: '13', button: 'Remove' },
    ]);
    assert.equal(await h.page.$$eval('#ragFileList img, #ragFileList b', (els) => els.length), 0);
    assert.equal(await h.page.evaluate(() => window.__injected), undefined);

    const empty = await openRagTab({ commands: { rag_list_files: { value: [] } } });
    assert.deepEqual(await rows(empty), PLACEHOLDER);
  });

  test('a failed refresh shows its error and keeps the list it showed', async () => {
    const h = await openRagTab({ commands: { rag_list_files: { value: TWO_FILES } } });
    await h.setCommand('rag_list_files', { error: 'RAG manager not initialized' });
    await h.setCommand('rag_status', status({ doc_count: 0, last_indexed: 'RAG not initialized' }));
    await h.page.click('#ragTab');
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('Error'), 'the error');
    assert.equal(await statusLine(h), 'Error loading RAG status: RAG manager not initialized');
    assert.equal((await rows(h)).length, 2);

    await h.setCommand('rag_status', { error: MARKUP });
    await h.page.click('#ragTab');
    await h.waitFor((m) => document.getElementById('ragStatusBox').textContent.endsWith(m), 'the error', MARKUP);
    assert.equal(await statusLine(h), `Error loading RAG status: ${MARKUP}`);
    assert.equal(await h.page.evaluate(() => window.__injected), undefined);
  });
});

describe('the switch', () => {
  test('saves at once and rewrites the line from the counts it showed', async () => {
    const h = await openRagTab({ commands: { rag_status: status({ doc_count: 2 }), save_rag_enabled: { value: null } } });
    const before = (await h.invokeCalls()).length;
    await h.page.uncheck('#ragToggle');
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('RAG: Disabled'), 'the line');
    assert.equal(await statusLine(h), 'RAG: Disabled | Documents: 2 | Chunks: 0 ');
    // The knowledge base is not asked again.
    assert.deepEqual(await callsSince(h, before), [['save_rag_enabled', { enabled: false }]]);

    // With no counts on the line, both read 0.
    await h.setCommand('rag_build_index', { value: null });
    await h.page.click('#ragBuildIndexBtn');
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent === 'Indexing completed.', 'indexing');
    await h.page.check('#ragToggle');
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('RAG: Enabled'), 'the line');
    assert.equal(await statusLine(h), 'RAG: Enabled | Documents: 0 | Chunks: 0 ');
  });

  test('a failed save shows the error and the switch keeps the user state', async () => {
    const h = await openRagTab({ commands: { rag_status: status({ rag_enabled: false }), save_rag_enabled: { error: 'disk full' } } });
    await h.page.check('#ragToggle');
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('Error'), 'the error');
    assert.equal(await statusLine(h), 'Error saving RAG state: disk full');
    assert.equal(await h.page.isChecked('#ragToggle'), true);
  });
});

describe('adding files', () => {
  // A PDF's bytes are not UTF-8; the page sends what a UTF-8 reading of them gives.
  const FILES = [
    { name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# Pricing\nGold plan: 40 €\n') },
    { name: 'scan.pdf', mimeType: 'application/pdf', buffer: Buffer.from([0x25, 0x50, 0x44, 0x46, 0xff, 0xfe, 0x41]) },
  ];

  test('the button opens the file input; the chosen files go in as one call and the list refreshes', async () => {
    const h = await openRagTab({ commands: { rag_add_files_with_content: { defer: true } } });
    const accept = await h.page.$eval('#ragFilePicker', (el) => [el.type, el.multiple, el.accept, getComputedStyle(el).display]);
    assert.deepEqual(accept, ['file', true, '.txt,.md,.pdf,.docx,.html,.csv,.json', 'none']);

    const before = (await h.invokeCalls()).length;
    const [chooser] = await Promise.all([h.page.waitForEvent('filechooser'), h.page.click('#ragAddFilesBtn')]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles(FILES);
    await h.waitForInvoke('rag_add_files_with_content');
    assert.equal(await statusLine(h), 'Adding files to RAG...');
    await h.setCommand('rag_list_files', { value: [{ id: 1, path: 'scan.pdf', size: 7, title: 'scan.pdf' }] });
    await h.settle('rag_add_files_with_content', { value: 2 });
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('Added'), 'the message');

    assert.equal(await statusLine(h), 'Added 2 files successfully');
    assert.deepEqual(await callsSince(h, before), [
      [
        'rag_add_files_with_content',
        {
          files: [
            { name: 'notes.md', content: '# Pricing\nGold plan: 40 €\n' },
            { name: 'scan.pdf', content: '%PDF\ufffd\ufffdA' },
          ],
        },
      ],
      ['rag_status'],
      ['rag_list_files'],
    ]);
    assert.deepEqual(await rows(h), [{ name: 'scan.pdf', size: '0.0 KB', id: '1', button: 'Remove' }]);
    // The selection is emptied, so choosing the same file again is a new choice.
    assert.equal(await h.page.$eval('#ragFilePicker', (el) => el.files.length), 0);
    await h.page.setInputFiles('#ragFilePicker', [FILES[0]]);
    await h.waitForInvoke('rag_add_files_with_content', 2);
  });

  test('one file still reads "files"; a rejection keeps the selection and refreshes nothing', async () => {
    const h = await openRagTab({ commands: { rag_add_files_with_content: { value: 1 } } });
    await h.page.setInputFiles('#ragFilePicker', [FILES[0]]);
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('Added'), 'the message');
    assert.equal(await statusLine(h), 'Added 1 files successfully');

    await h.setCommand('rag_add_files_with_content', { error: `Document too large: ${MARKUP}` });
    const before = (await h.invokeCalls()).length;
    await h.page.setInputFiles('#ragFilePicker', FILES);
    await h.waitFor(() => document.getElementById('ragStatusBox').textContent.startsWith('Error'), 'the error');
    assert.equal(await statusLine(h), `Error adding files: Document too large: ${MARKUP}`);
    assert.deepEqual((await callsSince(h, before)).map(([name]) => name), ['rag_add_files_with_content']);
    assert.equal(await h.page.$eval('#ragFilePicker', (el) => el.files.length), 2);
    assert.equal(await h.page.evaluate(() => window.__injected), undefined);
  });

  test('the message says how many files were stored and claims success only when all were', async () => {
    const picked = (count) =>
      Array.from({ length: count }, (_, i) => ({ name: `doc${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`text ${i}`) }));
    const unknown = (read) => `Sent ${read} files; the knowledge base did not say how many were added`;
    // [files read, the command's answer, the status line]
    const cases = [
      [3, 3, 'Added 3 files successfully'],
      // A text already stored, or a full disk, leaves files out of the count.
      [3, 1, 'Added 1 of 3 files; 2 could not be added'],
      [1, 0, 'Added 0 of 1 files; 1 could not be added'],
      [2, 0, 'Added 0 of 2 files; 2 could not be added'],
      // Anything that is not a count from 0 to the number sent says nothing about what was stored.
      [2, null, unknown(2)],
      [2, '2', unknown(2)],
      [2, 5, unknown(2)],
      [2, 1.5, unknown(2)],
      [2, -1, unknown(2)],
      [2, [{ name: 'doc0.txt' }, { name: 'doc1.txt' }], unknown(2)],
    ];
    const h = await openRagTab();
    let calls = 0;
    for (const [read, answer, line] of cases) {
      await h.setCommand('rag_add_files_with_content', { value: answer });
      await h.page.setInputFiles('#ragFilePicker', picked(read));
      calls += 1;
      await h.waitForInvoke('rag_add_files_with_content', calls);
      await h.waitFor(
        () => {
          const text = document.getElementById('ragStatusBox').textContent;
          return text !== 'Adding files to RAG...' && !text.startsWith('RAG: ');
        },
        'the message',
      );
      assert.equal(await statusLine(h), line, `${read} files read, answer ${JSON.stringify(answer)}`);
      // A partial add is no error: the list is refreshed and the choice is emptied all the same.
      assert.equal(await h.page.$eval('#ragFilePicker', (el) => el.files.length), 0);
    }
    assert.equal((await h.invokes()).filter((name) => name === 'rag_list_files').length, 2 + cases.length);
  });

  test('an empty choice does nothing', async () => {
    const h = await openRagTab();
    const before = (await h.invokeCalls()).length;
    await h.page.setInputFiles('#ragFilePicker', []);
    await h.settleDown();
    assert.deepEqual(await callsSince(h, before), []);
    assert.equal(await statusLine(h), 'RAG: Disabled | Documents: 0 | Chunks: 0 | Last indexed: Not implemented yet');
  });
});

describe('removing a document', () => {
  test('removes by numeric id without a question and refreshes; a failure changes nothing', async () => {
    const h = await openRagTab({ commands: { rag_list_files: { value: TWO_FILES }, rag_delete_file: { value: null } } });
    let before = (await h.invokeCalls()).length;
    await h.setCommand('rag_list_files', { value: [TWO_FILES[0]] });
    await h.page.click('#ragFileList .rag-remove-btn[data-id="3"]');
    await h.waitForInvoke('rag_list_files', 3);
    await h.settleDown();
    assert.deepEqual(await callsSince(h, before), [['rag_delete_file', { id: 3 }], ['rag_status'], ['rag_list_files']]);
    assert.deepEqual((await rows(h)).map((row) => row.id), ['7']);
    assert.deepEqual(h.dialogs, []);

    await h.setCommand('rag_delete_file', { error: 'database is locked' });
    const line = await statusLine(h);
    before = (await h.invokeCalls()).length;
    await h.page.click('#ragFileList .rag-remove-btn');
    await h.waitForInvoke('rag_delete_file', 2);
    await h.settleDown();
    assert.deepEqual(await callsSince(h, before), [['rag_delete_file', { id: 7 }]]);
    assert.equal(await statusLine(h), line);
    assert.deepEqual((await rows(h)).map((row) => row.id), ['7']);
  });
});

describe('the index buttons', () => {
  test('Build/Update Index reloads the list but neither the line nor the switch', async () => {
    const h = await openRagTab({ commands: { rag_build_index: { defer: true } } });
    const before = (await h.invokeCalls()).length;
    await h.page.click('#ragBuildIndexBtn');
    await h.waitForInvoke('rag_build_index');
    assert.equal(await statusLine(h), 'Indexing… (extract → chunk → embed → upsert)');
    await h.setCommand('rag_list_files', { value: TWO_FILES });
    await h.setCommand('rag_status', status({ rag_enabled: true }));
    await h.settle('rag_build_index', { value: null });
    await h.waitFor(() => document.querySelectorAll('.rag-file-row').length === 2, 'the rows');
    assert.equal(await statusLine(h), 'Indexing completed.');
    assert.deepEqual(await callsSince(h, before), [['rag_build_index'], ['rag_list_files']]);
    assert.equal(await h.page.isChecked('#ragToggle'), false);
  });

  test('index failures and Reindex All show their texts', async () => {
    const cases = [
      [{ rag_build_index: { error: 'RAG manager not initialized' } }, '#ragBuildIndexBtn', 'Error building index: RAG manager not initialized'],
      [{ rag_build_index: { value: null }, rag_list_files: { error: 'gone' } }, '#ragBuildIndexBtn', 'Error building index: gone'],
      [{ rag_reindex_all: { value: null } }, '#ragReindexAllBtn', 'Reindexing completed.'],
      [{ rag_reindex_all: { error: 'busy' } }, '#ragReindexAllBtn', 'Error reindexing: busy'],
    ];
    for (const [commands, button, line] of cases) {
      const h = await openRagTab();
      for (const [name, spec] of Object.entries(commands)) await h.setCommand(name, spec);
      await h.page.click(button);
      await poll(async () => (await statusLine(h)) === line, line);
    }
    const h = await openRagTab({ commands: { rag_reindex_all: { defer: true } } });
    await h.page.click('#ragReindexAllBtn');
    await h.waitForInvoke('rag_reindex_all');
    assert.equal(await statusLine(h), 'Full reindex…');
  });
});
