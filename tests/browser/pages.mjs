// The three pages as an administrator uses them, in headless Chromium against the real binary:
// typing and submitting, the copy buttons and the clipboard, the tables, and a screenshot of each
// page. Screenshots go to SCREENSHOT_DIR (default ./screenshots); with UPDATE_DOCS=1 they are
// also copied to docs/ for the README.
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assertEqual,
  chromiumArgs,
  findChromium,
  origin,
  request,
  runChecks,
  startService,
  stopService,
} from './harness.mjs';

const prefix = 'fd12:3456:789A:BCDE::';
const dhcp = { DHCP_SERVER: 'srv1', DHCP_SCOPE: '172.16.0.0', DHCP_NAME_PREFIX: 'PC', DHCP_DOMAIN: 'lan' };
const settingNames = [
  'ULA_PREFIX', 'DNS1', 'DNS2', 'FORM_DEFAULT_IP', 'DHCP_SCOPE', 'DHCP_SERVER',
  'DHCP_NAME_PREFIX', 'DHCP_DOMAIN', 'RANGE_LIMIT', 'REGISTER_TOKEN',
];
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

async function convert(page, ipv4) {
  await page.goto(`${origin}/`);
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
  await convert(page, '172.16.0.10');
  assertEqual(await page.inputValue('input[name="ipv4"]'), '172.16.0.10', 'echoed input');
  for (const [id, value] of resultFields) assertEqual(await page.inputValue(`#${id}`), value, `field ${id}`);
  await screenshot(page, 'single');
}

// Each button must put its own field on the clipboard (emptied before every click, since two
// fields hold the same address), show the check mark, and restore "Copy" by its own timer.
async function copyButtons({ page }) {
  await convert(page, '172.16.0.10');
  for (const [id] of resultFields) {
    const button = `${id}Btn`;
    await page.evaluate(async (buttonId) => {
      await navigator.clipboard.writeText('');
      const element = document.getElementById(buttonId);
      window.labels = [];
      new MutationObserver(() => window.labels.push([element.textContent, performance.now()])).observe(
        element, { childList: true, characterData: true, subtree: true });
    }, button);
    await page.click(`#${button}`);
    await page.waitForFunction(
      (buttonId) => window.labels.length > 0 && document.getElementById(buttonId).textContent === 'Copy',
      button, { timeout: 5000 });
    const labels = await page.evaluate(() => window.labels);
    assertEqual(labels[0][0], '✔', `${button} label after the click`);
    const shown = labels.at(-1)[1] - labels[0][1];
    if (shown < 1000) throw new Error(`${button} showed the check mark for only ${Math.round(shown)} ms`);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assertEqual(copied, await page.inputValue(`#${id}`), `clipboard after ${button}`);
  }
}

async function refusedAddress({ page }) {
  await convert(page, '1.2.3');
  assertEqual(await errorLine(page), 'Fehler: 1.2.3 ist keine gültige IPv4-Adresse', 'error line');
  assertEqual(await page.inputValue('input[name="ipv4"]'), '1.2.3', 'echoed input');
  assertEqual(await page.locator('#ip').count(), 0, 'result fields shown');
}

async function submitRange(page, start, end) {
  await page.goto(`${origin}/range`);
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
  await screenshot(page, 'range');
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
  await screenshot(page, 'dhcp6');
}

const checks = [
  ['single page converts and shows the five values', singleConversion],
  ['copy buttons put their field on the clipboard', copyButtons],
  ['single page shows a refused address as an error', refusedAddress],
  ['range page renders a 256-row table', rangeTable],
  ['range page keeps its inputs after an error', rangeErrorKeepsInputs],
  ['DHCPv6 page lists a registered client with its command', registeredClient],
];

async function setUp() {
  const env = { ...process.env };
  for (const name of settingNames) delete env[name];
  const service = await startService({ ...env, ...dhcp });
  try {
    const { chromium } = await import('playwright-core').catch((error) => {
      throw new Error(`playwright-core is missing: run scripts/install-deps (npm ci in tests/browser)\n${error}`);
    });
    const browser = await chromium.launch({ executablePath: findChromium(), args: chromiumArgs() });
    const context = await browser.newContext({ viewport: { width: 1100, height: 640 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    return { service, browser, page: await context.newPage() };
  } catch (error) {
    await stopService(service);
    throw error;
  }
}

async function tearDown(context) {
  await context?.browser.close();
  await stopService(context?.service);
}

process.exitCode = await runChecks(checks, setUp, tearDown);
