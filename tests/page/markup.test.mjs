// The page's fixed markup and the styles that tell the user what state a control is in. Other page
// tests drive the controls by id; these check what the user sees before anything happens.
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

// selector -> what the markup holds: the element's tag, its text with white space collapsed, and
// the attributes named.
const FIXED_MARKUP = {
  '#settingsBtn': { tag: 'div', text: '', class: 'settings-icon', title: 'Settings' },
  '#container > h1': { tag: 'h1', text: 'Tesmara' },
  '#apiHeader': { tag: 'div', text: 'Groq API Configuration', class: 'collapsible-header' },
  '#apiHeader > h2': { tag: 'h2', text: 'Groq API Configuration' },
  '#apiChevron': { tag: 'svg', text: '', class: 'chevron-icon' },
  '#apiContent': { tag: 'div', class: 'collapsible-content' },
  '#apiKey': { tag: 'input', text: '', type: 'password', placeholder: 'Enter your Groq API key', value: '' },
  '#apiContent .button-container > #saveApiKeyBtn': { tag: 'button', text: 'Save API Key' },
  '#apiContent .button-container > #groqLink': { tag: 'a', text: 'Get a Groq API key', class: 'api-link' },
  '#apiStatus': { tag: 'div', text: '' },
  '#levelHeader': { tag: 'div', text: 'System Audio Recording', class: 'collapsible-header' },
  '#levelHeader > h2': { tag: 'h2', text: 'System Audio Recording' },
  '#levelChevron': { tag: 'svg', text: '', class: 'chevron-icon' },
  '#levelContent': { tag: 'div', class: 'collapsible-content' },
  '#levelContent > p': { tag: 'p', text: 'Records computer mic and sound on computer' },
  '#recordButton': { tag: 'button', text: 'Start Recording Audio', class: null },
  '#questionButton': { tag: 'button', text: 'Ask The AI' },
  '#clearTranscriptBtn': { tag: 'button', text: 'Clear Transcript' },
  '#screenshotToggle': { tag: 'input', type: 'checkbox', checked: '' },
  '#status': { tag: 'div', text: '' },
  '#transcription': { tag: 'div', text: '' },
  '#crmStatusIndicator': { tag: 'div', text: '' },
  '#crmStatusIcon': { tag: 'span', text: '' },
  '#crmStatusText': { tag: 'span', text: '' },
  '#crmConfirmationSection': { tag: 'div' },
  '#setupModal': { tag: 'div', class: 'modal-overlay' },
  '#setupModal > .modal-content > h2': { tag: 'h2', text: 'Tesmara' },
  '#setupContent': { tag: 'div', text: '' },
  '#ragTabContent > .settings-note': {
    tag: 'p',
    text: 'Upload documents to enhance AI responses with your knowledge base. When enabled, Tesmara will retrieve ' +
      'relevant snippets from your files and inject them into the prompt for Groq.',
  },
  '#ragTabContent .switch-note': {
    tag: 'p',
    text: 'When enabled, Tesmara retrieves relevant snippets from your uploaded files and injects them into the prompt for Groq.',
  },
  '#settingsModal': { tag: 'div', class: 'modal-overlay' },
};

const SCALE = ['-60', '-45', '-30', '-15', '0'];
const METERS = [
  { label: 'Microphone', valueId: 'micLevelValue', value: '-60.0 dB', overlayId: 'micMeterOverlay', scale: SCALE },
  { label: 'Desktop Audio', valueId: 'systemLevelValue', value: '-60.0 dB', overlayId: 'systemMeterOverlay', scale: SCALE },
];

describe('the fixed markup', () => {
  test('holds the ids, texts, placeholders and tooltips the user sees', async () => {
    const h = await openReady();
    const shown = await h.page.evaluate((table) => {
      const read = {};
      for (const [selector, expected] of Object.entries(table)) {
        const element = document.querySelector(selector);
        if (!element) {
          read[selector] = null;
          continue;
        }
        const entry = { tag: element.tagName.toLowerCase() };
        for (const key of Object.keys(expected)) {
          if (key === 'tag') continue;
          if (key === 'text') entry.text = element.textContent.replace(/\s+/g, ' ').trim();
          else if (key === 'value') entry.value = element.value;
          else entry[key] = element.getAttribute(key);
        }
        read[selector] = entry;
      }
      return read;
    }, FIXED_MARKUP);
    assert.deepEqual(shown, FIXED_MARKUP);

    const meters = await h.page.$$eval('#levelContent .audio-meters > .audio-meter', (elements) =>
      elements.map((meter) => {
        const value = meter.querySelector('.meter-label > .meter-value');
        return {
          label: meter.querySelector('.meter-label > span:first-child').textContent,
          valueId: value.id,
          value: value.textContent,
          overlayId: meter.querySelector('.meter-container > .meter-overlay').id,
          scale: [...meter.querySelectorAll('.meter-scale > span')].map((label) => label.textContent),
        };
      }),
    );
    assert.deepEqual(meters, METERS);

    const layout = await h.page.evaluate(() => {
      const ids = (parent) => [...parent.children].map((child) => child.id || child.tagName.toLowerCase());
      const record = document.getElementById('recordButton');
      const levelContent = document.getElementById('levelContent');
      const toggle = document.getElementById('screenshotToggle');
      const label = toggle.closest('label');
      return {
        body: ids(document.body),
        main: ids(document.getElementById('container')),
        // The control row belongs to the second panel but sits after its collapsible body, so it
        // stays usable while the body is collapsed.
        rowInLevelPanel: record.closest('.section') === levelContent.closest('.section'),
        rowAfterBody:
          !levelContent.contains(record) &&
          Boolean(levelContent.compareDocumentPosition(record) & Node.DOCUMENT_POSITION_FOLLOWING),
        row: [...record.parentElement.querySelectorAll('button, input')].map((control) => control.id),
        toggleTickedInMarkup: toggle.defaultChecked,
        toggleLabel: label ? label.textContent.trim() : null,
        toggleBeforeText: label ? label.firstElementChild === toggle : false,
      };
    });
    assert.deepEqual(layout, {
      body: ['setupModal', 'settingsModal', 'container', 'script'],
      main: ['settingsBtn', 'h1', 'div', 'div', 'status', 'transcription', 'crmStatusIndicator', 'crmConfirmationSection'],
      rowInLevelPanel: true,
      rowAfterBody: true,
      row: ['recordButton', 'questionButton', 'clearTranscriptBtn', 'screenshotToggle'],
      toggleTickedInMarkup: true,
      toggleLabel: 'Take Screenshot',
      toggleBeforeText: true,
    });
    // The control row's spacing: "Clear Transcript" stands 10px further off than the buttons
    // before it, in grey; the switch's text is small, light grey and 5px after its box.
    const row = await h.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const toggle = document.getElementById('screenshotToggle');
      const text = toggle.nextElementSibling.getBoundingClientRect();
      const label = getComputedStyle(toggle.closest('label'));
      return {
        extraGapBeforeClear:
          box('clearTranscriptBtn').left - box('questionButton').right - (box('questionButton').left - box('recordButton').right),
        clearBackground: getComputedStyle(document.getElementById('clearTranscriptBtn')).backgroundColor,
        textGap: Math.round(text.left - toggle.getBoundingClientRect().right),
        labelFont: label.fontSize,
        labelColour: label.color,
      };
    });
    assert.deepEqual(row, {
      extraGapBeforeClear: 10,
      clearBackground: 'rgb(102, 102, 102)',
      textGap: 5,
      labelFont: '14px',
      labelColour: 'rgb(204, 204, 204)',
    });
    for (const hidden of ['#setupModal', '#settingsModal', '#crmStatusIndicator', '#crmConfirmationSection']) {
      assert.equal(await h.page.isVisible(hidden), false, hidden);
    }
    assert.equal(await h.page.title(), 'Tesmara');
    assert.equal(await h.page.$eval('html', (el) => el.lang), 'en');
  });
});

// Computed styles of an element, by property name.
function computed(h, selector, properties) {
  return h.page.$eval(
    selector,
    (element, names) => Object.fromEntries(names.map((name) => [name, getComputedStyle(element)[name]])),
    properties,
  );
}

const BUTTON = {
  color: 'rgb(255, 255, 255)',
  borderTopStyle: 'none',
  paddingTop: '10px',
  paddingLeft: '20px',
  borderTopLeftRadius: '4px',
  fontSize: '16px',
  marginTop: '5px',
  marginLeft: '5px',
};

describe('styles that show a control state', () => {
  test('the record button is accent blue when idle and red while recording, also under the pointer', async () => {
    const h = await openReady({ bridge: { '/kiv/start': { status: 200, body: 'starting' } } });
    const properties = [...Object.keys(BUTTON), 'backgroundColor', 'cursor'];
    assert.deepEqual(await computed(h, '#recordButton', properties), {
      ...BUTTON,
      backgroundColor: 'rgb(74, 158, 255)',
      cursor: 'pointer',
    });
    await h.page.hover('#recordButton');
    assert.equal((await computed(h, '#recordButton', ['backgroundColor'])).backgroundColor, 'rgb(58, 142, 239)');

    await h.page.click('#recordButton');
    await h.waitForStatus('Recording...');
    await h.page.mouse.move(0, 0);
    assert.deepEqual(await computed(h, '#recordButton', properties), {
      ...BUTTON,
      backgroundColor: 'rgb(255, 74, 74)',
      cursor: 'pointer',
    });
    await h.page.hover('#recordButton');
    assert.equal((await computed(h, '#recordButton', ['backgroundColor'])).backgroundColor, 'rgb(239, 58, 58)');
  });

  test('the ask button is grey with a not-allowed cursor while its ask runs, also under the pointer', async () => {
    const h = await openReady({ bridge: { '/kiv/ask': { defer: true } } });
    await h.page.click('#questionButton');
    await h.waitForStatus('Asking AI...');
    await h.page.mouse.move(0, 0);
    const properties = ['backgroundColor', 'cursor'];
    const disabled = { backgroundColor: 'rgb(102, 102, 102)', cursor: 'not-allowed' };
    assert.equal(await h.page.isDisabled('#questionButton'), true);
    assert.deepEqual(await computed(h, '#questionButton', properties), disabled);
    await h.page.hover('#questionButton', { force: true });
    assert.deepEqual(await computed(h, '#questionButton', properties), disabled);

    await h.answerBridge('/kiv/ask', { status: 200, body: 'answer' });
    await h.waitForStatus('Analysis complete.');
    assert.equal(await h.page.isDisabled('#questionButton'), false);
  });

  test('a collapsed panel takes no height and its chevron turns over', async () => {
    const h = await openReady();
    // The transitions are declared on the elements; finishing them shows the end state at once.
    const finishTransitions = () =>
      h.page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
    const panel = async () => ({
      ...(await computed(h, '#levelContent', [
        'maxHeight',
        'paddingTop',
        'overflowY',
        'transitionProperty',
        'transitionDuration',
        'transitionTimingFunction',
      ])),
      height: await h.page.$eval('#levelContent', (el) => el.getBoundingClientRect().height),
    });
    // A rotation by -180deg as a matrix, rounded so that the sine's rounding error reads as 0.
    const chevronTurn = async () => {
      const style = await computed(h, '#levelChevron', ['transform', 'transitionDuration', 'transitionTimingFunction']);
      const numbers = (style.transform.match(/-?[\d.e-]+/g) || []).map((n) => Math.round(Number(n)) + 0);
      return { ...style, transform: style.transform === 'none' ? 'none' : numbers };
    };
    const TRANSITION = { transitionProperty: 'max-height', transitionDuration: '0.3s', transitionTimingFunction: 'ease-in-out' };
    const CHEVRON_TRANSITION = { transitionDuration: '0.2s', transitionTimingFunction: 'ease-in-out' };

    const open = await panel();
    assert.equal(open.maxHeight, '500px');
    assert.equal(open.paddingTop, '10px');
    assert.ok(open.height > 100, `open body height ${open.height}`);
    assert.deepEqual(await chevronTurn(), { transform: 'none', ...CHEVRON_TRANSITION });

    await h.page.click('#levelHeader');
    await finishTransitions();
    assert.deepEqual(await panel(), { maxHeight: '0px', paddingTop: '0px', overflowY: 'hidden', ...TRANSITION, height: 0 });
    assert.deepEqual(await chevronTurn(), { transform: [-1, 0, 0, -1, 0, 0], ...CHEVRON_TRANSITION });
    assert.equal(await h.page.isVisible('#recordButton'), true);
  });
});
