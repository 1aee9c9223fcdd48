// The three pages as an administrator uses them, in headless Chromium against the real binary:
// typing and submitting, the copy buttons and the clipboard, the tables, and a screenshot of each
// page. Screenshots go to SCREENSHOT_DIR (default ./screenshots); with UPDATE_DOCS=1 they are
// also copied to docs/ for the README.
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertEqual, launchChromium, origin, request, runChecks, startWith, stopAll } from './harness.mjs';

const prefix = 'fd12:3456:789A:BCDE::';
const dhcp = { DHCP_SERVER: 'srv1', DHCP_SCOPE: '172.16.0.0', DHCP_NAME_PREFIX: 'PC', DHCP_DOMAIN: 'lan' };
const screenshotDir = path.resolve(process.env.SCREENSHOT_DIR ?? 'screenshots');
const docsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs');

async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  if (process.env.UPDATE_DOCS === '1') copyFileSync(file, path.join(docsDir, `${name}.png`));
}

// Clicks a submit button and waits for the page it leads to, also when that page has the same
// address as the current one.
async function submit(page, label) {
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: label }).click()]);
}

async function convert(page, base, ipv4) {
  await page.goto(`${base}/`);
  await page.fill('input[name="ipv4"]', ipv4);
  await submit(page, 'Umrechnen');
}

async function errorLine(page) {
  return (await page.locator('p', { hasText: 'Fehler:' }).textContent())?.trim();
}

async function cellsOf(row) {
  return (await row.locator('td').allTextContents()).map((text) => text.trim());
}

const resultFields = [
  ['ip', `${prefix}ac10:a`],
  ['pl', '96'],
  ['gw', `${prefix}1`],
  ['dns1', `${prefix}ac10:a`],
  ['dns2', `${prefix}ac10:b`],
];

async function singleConversion({ page }) {
  await convert(page, origin, '172.16.0.10');
  assertEqual(await page.inputValue('input[name="ipv4"]'), '172.16.0.10', 'echoed input');
  for (const [id, value] of resultFields) assertEqual(await page.inputValue(`#${id}`), value, `field ${id}`);
  await screenshot(page, 'single');
}

// The same pages under a name that is not localhost, as from another host of the LAN: plain
// HTTP there is no secure context, so the page has no asynchronous clipboard.
const lan = 'http://mapper.test:8080';
const origins = [['localhost', origin], ['mapper.test', lan]];

// The clipboard is the browser's, one for all its pages; a page on localhost, where the
// asynchronous clipboard exists, clears and reads it for the checks under either name.
const clearClipboard = (clip) => clip.evaluate(() => navigator.clipboard.writeText(''));
const readClipboard = (clip) => clip.evaluate(() => navigator.clipboard.readText());

async function expectContext(page, base) {
  const secure = base === origin;
  assertEqual(await page.evaluate(() => isSecureContext), secure, `isSecureContext at ${base}`);
  assertEqual(await page.evaluate(() => navigator.clipboard !== undefined), secure, `navigator.clipboard at ${base}`);
}

// Clicks the button, waits until it shows its label again and returns the mark it showed in
// between, which must have stood for about its 1.2 s; `whileShown` runs as soon as it shows.
async function clickForMark(page, selector, whileShown = async () => {}) {
  const label = await page.textContent(selector);
  await page.evaluate((target) => {
    const element = document.querySelector(target);
    window.labels = [];
    new MutationObserver(() => window.labels.push([element.textContent, performance.now()])).observe(
      element, { childList: true, characterData: true, subtree: true });
  }, selector);
  await page.click(selector);
  await page.waitForFunction(() => window.labels.length > 0, null, { timeout: 5000 });
  await whileShown();
  await page.waitForFunction(
    ([target, text]) => window.labels.length > 0 && document.querySelector(target).textContent === text,
    [selector, label], { timeout: 5000 });
  const labels = await page.evaluate(() => window.labels);
  const shown = labels.at(-1)[1] - labels[0][1];
  if (shown < 1000) throw new Error(`${selector} showed ${labels[0][0]} for only ${Math.round(shown)} ms`);
  return labels[0][0];
}

// Makes every way of copying fail: the asynchronous clipboard refuses, where there is one, and
// the older command reports failure.
async function breakCopying(page) {
  await page.evaluate(() => {
    if (navigator.clipboard) navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
    document.execCommand = () => false;
  });
}

// The whole text of the field is selected, for Ctrl+C.
async function expectSelected(page, selector, what) {
  const selection = await page.evaluate((target) => {
    const field = document.querySelector(target);
    return field && [document.activeElement === field, field.selectionStart, field.selectionEnd, field.value.length];
  }, selector);
  if (!selection) throw new Error(`${what}: no field ${selector}`);
  const [focused, start, end, length] = selection;
  assertEqual([focused, start, end], [true, 0, length], `${what}: selection of ${selector}`);
}

// Each button must put its own field on the clipboard (emptied before every click, since two
// fields hold the same address), show the check mark, and restore "Copy" by its own timer.
async function copyButtons({ page, clip }, base) {
  await convert(page, base, '172.16.0.10');
  await expectContext(page, base);
  for (const [id] of resultFields) {
    await clearClipboard(clip);
    assertEqual(await clickForMark(page, `#${id}Btn`), '✔', `${id}Btn mark`);
    assertEqual(await readClipboard(clip), await page.inputValue(`#${id}`), `clipboard after ${id}Btn`);
  }
}

async function failedCopy({ page }, base) {
  await convert(page, base, '172.16.0.10');
  await breakCopying(page);
  for (const [id] of resultFields) {
    assertEqual(await clickForMark(page, `#${id}Btn`), '✘', `${id}Btn mark`);
    await expectSelected(page, `#${id}`, `after ${id}Btn`);
  }
}

async function refusedAddress({ page }) {
  await convert(page, origin, '1.2.3');
  assertEqual(await errorLine(page), 'Fehler: 1.2.3 ist keine gültige IPv4-Adresse', 'error line');
  assertEqual(await page.inputValue('input[name="ipv4"]'), '1.2.3', 'echoed input');
  assertEqual(await page.locator('#ip').count(), 0, 'result fields shown');
}

async function submitRange(page, start, end, base = origin) {
  await page.goto(`${base}/range`);
  await page.fill('input[name="start"]', start);
  await page.fill('input[name="end"]', end);
  await submit(page, 'Konvertieren');
}

const netsh = (ipv4, name) => `netsh DHCP Server srv1 Scope 172.16.0.0 Add reservedip ${ipv4} "${name}.lan" "" "DHCP"`;

async function rangeTable({ page }) {
  await submitRange(page, '172.16.1.0', '172.16.1.255');
  const rows = page.locator('table tr:has(td)');
  assertEqual(await rows.count(), 256, 'table body rows');
  assertEqual(await cellsOf(rows.first()),
    ['172.16.1.0', `${prefix}ac10:100`, netsh('172.16.1.0', 'PC0100'), '---'], 'first row');
  assertEqual(await cellsOf(rows.last()),
    ['172.16.1.255', `${prefix}ac10:1ff`, netsh('172.16.1.255', 'PC01255'), '---'], 'last row');
}

const oneLineEach = (lines) => lines.map((line) => `${line}\n`).join('');

// A range across the end of a third octet: every netsh command on the clipboard, in table order,
// and the count on the button; then, with copying broken, the same text left selected.
async function copyRange({ page, clip }, base) {
  await submitRange(page, '172.16.1.250', '172.16.2.5', base);
  await expectContext(page, base);
  const two = (octet) => String(octet).padStart(2, '0');
  const commands = [[1, 250], [1, 251], [1, 252], [1, 253], [1, 254], [1, 255], [2, 0], [2, 1], [2, 2], [2, 3],
    [2, 4], [2, 5]].map(([c, d]) => netsh(`172.16.${c}.${d}`, `PC${two(c)}${two(d)}`));
  await clearClipboard(clip);
  const shot = base === origin ? () => screenshot(page, 'range') : undefined;
  assertEqual(await clickForMark(page, '#allBtn', shot), '✔ 12 Befehle', 'Alle kopieren mark');
  assertEqual(await readClipboard(clip), oneLineEach(commands), 'clipboard after Alle kopieren');
  assertEqual(await page.locator('textarea').count(), 0, 'fields left behind');
  await breakCopying(page);
  assertEqual(await clickForMark(page, '#allBtn'), '✘', 'Alle kopieren mark when copying fails');
  await expectSelected(page, '#all', 'after Alle kopieren');
  assertEqual(await page.inputValue('#all'), oneLineEach(commands), 'selected text');
}

async function rangeErrorKeepsInputs({ page }) {
  await submitRange(page, '10.0.0.5', '10.0.0.4');
  assertEqual(await errorLine(page), 'Fehler: start darf nicht größer als ende sein', 'error line');
  assertEqual(await page.inputValue('input[name="start"]'), '10.0.0.5', 'start kept');
  assertEqual(await page.inputValue('input[name="end"]'), '10.0.0.4', 'end kept');
  assertEqual(await page.locator('table').count(), 0, 'table shown');
}

async function register(client) {
  const response = await request(`${origin}/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(client),
  });
  assertEqual(response.status, 204, `registration of ${client.hostname}`);
}

async function registeredClient({ page }) {
  const duid = '00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55';
  await register({ hostname: 'PC2199', duids: ['00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-66'], iaids: [3, 4] });
  await register({ hostname: 'PC1015', duids: [duid], iaids: [7] });
  await page.goto(`${origin}/dhcp6`);
  const rows = page.locator('table tr:has(td)');
  assertEqual(await rows.count(), 3, 'rows, one per IAID');
  const ipv6 = `${prefix}ac10:a0f`;
  assertEqual(await cellsOf(rows.first()), [
    'PC1015', duid, '172.16.10.15', ipv6,
    `Add-DhcpServerv6Reservation -ComputerName srv1 -Prefix ${prefix} -IPAddress ${ipv6} -ClientDuid ${duid}` +
      ' -Iaid 7 -Name PC1015.lan -Description "Auto-reserved after rollout"',
  ], 'first row');
}

// Clients whose text needs quoting in the command and escaping on the page, one of them built
// with [char], so that what is copied and downloaded must be the cell's text, not its markup; a
// client registered three times more, one whose address cannot be derived, and one registered
// last with PC1015's address, whose rows or PC1015's the script leaves out. PC2199's second IAID
// gets its first IAID's address, so it is left out too.
const hostile = [
  { hostname: "'&1016", duids: ['"<b>x'], iaids: [9] },
  { hostname: '\bC3030', duids: ['00-01-02\u202e'], iaids: [5] },
];
const leftOut = [
  ...Array(3).fill({ hostname: 'PC1015', duids: ['00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55'], iaids: [7] }),
  { hostname: 'PC0105', duids: ['00-01'], iaids: [1, 2] },
  { hostname: 'PX1015', duids: ['00-02'], iaids: [8] },
];

// The command cells of the rows the page does not mark as left out.
async function commandCells(page) {
  return page.locator('table tr:has(td):not([data-omitted]) td:last-child').allTextContents();
}

async function openDhcp6(page, base) {
  await page.goto(`${base}/dhcp6`);
  assertEqual(await page.locator('table tr:has(td)').count(), 11, 'rows');
  const cells = await commandCells(page);
  assertEqual(cells.length, 4, 'command cells of rows kept');
  for (const part of [`-Name '''&1016.lan'`, `-Name ('' + [char]0x08 + 'C3030.lan')`, '-Name PX1015.lan']) {
    if (!cells.some((cell) => cell.includes(part))) throw new Error(`no ${part} in ${cells}`);
  }
  return cells;
}

// The lines of the script that are commands, fetched as a download tool would.
async function scriptCommands() {
  const text = await (await request(`${origin}/dhcp6.ps1`)).text();
  return text.split('\r\n').filter((line) => line !== '' && !line.startsWith('#'));
}

async function copyAll({ page, clip }, base) {
  await openDhcp6(page, base);
  await expectContext(page, base);
  await clearClipboard(clip);
  const shot = base === origin ? () => screenshot(page, 'dhcp6') : undefined;
  assertEqual(await clickForMark(page, '#allBtn', shot), '✔ 4 Befehle (7 ausgelassen: 3 doppelt, 2 ohne IPv6-Adresse, 2 Adresse schon vergeben)',
    'Alle kopieren mark');
  assertEqual(await readClipboard(clip), oneLineEach(await scriptCommands()), 'clipboard after Alle kopieren');
  assertEqual(await page.locator('textarea').count(), 0, 'fields left behind');
}

// Rows left out look it: dimmed, with the reason beside the command from the style sheet, so
// that it is no part of the cell's text; the page counts the rows whose address another keeps.
async function leftOutRowsLookLeftOut({ page }) {
  await page.goto(`${origin}/dhcp6`);
  const look = (row) => row.locator('td:last-child').evaluate((cell) => ({
    color: getComputedStyle(cell).color,
    reason: getComputedStyle(cell, '::after').content,
    text: cell.textContent,
  }));
  const kept = await look(page.locator('table tr:has(td):not([data-omitted])').first());
  assertEqual([kept.color, kept.reason], ['rgb(0, 0, 0)', 'none'], 'a kept row');
  for (const [mark, reason] of [
    ['repeat', 'ausgelassen: doppelt'],
    ['no-ipv6', 'ausgelassen: ohne IPv6-Adresse'],
    ['conflict', 'ausgelassen: Adresse schon vergeben'],
  ]) {
    const shown = await look(page.locator(`table tr[data-omitted="${mark}"]`).first());
    assertEqual([shown.color, shown.reason], ['rgb(136, 136, 136)', `"${reason}"`], `a row marked ${mark}`);
    if (shown.text.includes('ausgelassen')) throw new Error(`the reason is in the cell's text: ${shown.text}`);
  }
  assertEqual(await page.locator('#conflicts').textContent(), 'Ausgelassen: 2 Adresse schon vergeben', 'count text');
  assertEqual(await page.locator('table tr:has(td) td').count(), 11 * 5, 'five cells a row');
}

async function failedCopyAll({ page }, base) {
  const cells = await openDhcp6(page, base);
  await breakCopying(page);
  assertEqual(await clickForMark(page, '#allBtn'), '✘', 'Alle kopieren mark');
  await expectSelected(page, '#all', 'after Alle kopieren');
  assertEqual(await page.inputValue('#all'), oneLineEach(cells), 'selected text');
}

async function download(page, link) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: link }).click()]);
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) };
}

// The file's lines after its byte order mark, each ended by CRLF.
function crlfLines({ bytes }, what) {
  assertEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], `${what} byte order mark`);
  const text = bytes.subarray(3).toString('utf8');
  if (!text.endsWith('\r\n')) throw new Error(`${what} does not end with CRLF`);
  const lines = text.slice(0, -2).split('\r\n');
  const bare = lines.find((line) => /[\r\n]/.test(line));
  if (bare !== undefined) throw new Error(`${what}: a line end that is not CRLF in ${JSON.stringify(bare)}`);
  return lines;
}

// Characters that must not stand raw in a line an administrator reads or pastes.
const controls = /[\x00-\x09\x0b\x0c\x0e-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/u;

// The CSV field as RFC 4180 writes it.
const csvField = (value) => (/[",\r\n]/.test(value) ? `"${value.replaceAll('"', '""')}"` : value);

async function downloads({ page }, base) {
  const cells = await openDhcp6(page, base);
  const script = await download(page, 'PowerShell-Skript');
  assertEqual(script.name, 'dhcp6-reservierungen.ps1', 'script file name');
  const [count, ...lines] = crlfLines(script, 'script');
  assertEqual(count, '# 4 Reservierungsbefehle', 'script count');
  assertEqual(lines.filter((line) => !line.startsWith('# ')), cells, 'script commands');
  assertEqual(lines.filter((line) => line.startsWith('# Keine IPv6-Adresse')).length, 2, 'script comments');
  assertEqual(lines.filter((line) => line.startsWith('# Adresse ')).length, 2, 'script comments on addresses');

  const csv = await download(page, 'CSV');
  assertEqual(csv.name, 'dhcp6-reservierungen.csv', 'CSV file name');
  const expected = ['ComputerName,Prefix,IPAddress,ClientDuid,Iaid,Name,Description'];
  for (const row of await page.locator('table tr:has(td):not([data-omitted])').all()) {
    const [hostname, duid, , ipv6, command] = await row.locator('td').allTextContents();
    // The CSV cannot build a terminal or bidi control the way the script does, so it leaves such rows out.
    if (controls.test(hostname + duid)) continue;
    const iaid = command.match(/ -Iaid (\d+) /)[1];
    expected.push(['srv1', prefix, ipv6, duid, iaid, `${hostname}.lan`, 'Auto-reserved after rollout'].map(csvField).join(','));
  }
  assertEqual(crlfLines(csv, 'CSV'), expected, 'CSV lines');
}

const checks = [
  ['single page converts and shows the five values', singleConversion],
  ...origins.flatMap(([name, base]) => [
    [`copy buttons put their field on the clipboard (${name})`, (context) => copyButtons(context, base)],
    [`a failed copy shows ✘ and leaves the field selected (${name})`, (context) => failedCopy(context, base)],
  ]),
  ['single page shows a refused address as an error', refusedAddress],
  ['range page renders a 256-row table', rangeTable],
  ['range page keeps its inputs after an error', rangeErrorKeepsInputs],
  ...origins.map(([name, base]) => [
    `Alle kopieren on the range page copies every command (${name})`, (context) => copyRange(context, base)]),
  ['DHCPv6 page lists a registered client with its command', registeredClient],
  ['clients whose text needs quoting register', async () => { for (const client of hostile) await register(client); }],
  ['repeats and a client without an address register', async () => { for (const client of leftOut) await register(client); }],
  ['rows left out are dimmed with their reason, and counted', leftOutRowsLookLeftOut],
  ...origins.flatMap(([name, base]) => [
    [`Alle kopieren copies the script's commands (${name})`, (context) => copyAll(context, base)],
    [`a failed Alle kopieren shows ✘ and leaves the commands selected (${name})`,
      (context) => failedCopyAll(context, base)],
    [`the script and CSV downloads hold the table's commands (${name})`, (context) => downloads(context, base)],
  ]),
];

async function setUp() {
  return startWith(dhcp, async () => {
    const browser = await launchChromium([`--host-resolver-rules=MAP ${new URL(lan).hostname} 127.0.0.1`]);
    const context = await browser.newContext({ viewport: { width: 1100, height: 640 }, acceptDownloads: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const clip = await context.newPage();
    await clip.goto(`${origin}/`);
    return { browser, page: await context.newPage(), clip };
  });
}

process.exitCode = await runChecks(checks, setUp, stopAll);
