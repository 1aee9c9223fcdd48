// What an administrator pastes or runs, read as PowerShell would read it: clients whose text tries
// to break out of its argument register with the real service, then every line of /dhcp6.ps1, the
// command cell of every /dhcp6 row (its text as Chromium shows it, which "Alle kopieren" copies)
// and the README's client script are parsed. A command must be exactly one
// Add-DhcpServerv6Reservation with each of its named parameters once, in order, and one argument
// each whose text is exactly the client's value; see powershell.mjs for where the grammar reads
// less than PowerShell and the rule applied there instead.
//
//   node powershell_grammar.mjs defaults   the settings as the package ships them (none set)
//   node powershell_grammar.mjs dhcp       DHCP_SERVER, DHCP_SCOPE and DHCP_DOMAIN set
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertEqual, launchChromium, origin, request, runChecks, startWith, stopAll } from './harness.mjs';
import {
  argumentValue, newerNumberSuffixes, nodesOfType, numberSuffixesRead, oneCommand, parse, powershellParser,
} from './powershell.mjs';

const settingSets = {
  defaults: {},
  dhcp: { DHCP_SERVER: 'dhcp1.schule.lan', DHCP_SCOPE: '172.16.0.0', DHCP_DOMAIN: 'schule.lan' },
};
const settingsName = process.argv[2];
const settings = settingSets[settingsName];
if (!settings) throw new Error(`usage: node powershell_grammar.mjs ${Object.keys(settingSets).join('|')}`);
const prefix = 'fd12:3456:789A:BCDE::';
const readme = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../README.md');

// The first two code points of a hostname are free while the hostname still gives an address
// (172.16.<3rd-4th>.<5th…>), so each of these carries its attack there and in its DUID. Each IAID
// is used once, so that a command's -Iaid names the registration it came from.
const hostile = [
  { hostname: "'\u20191021", duids: ["\u2018\u2019\u201a\u201b'"], iaids: [101, 102] },
  { hostname: '\u201c\u201e1022', duids: ['"\u201d\u201c\u201e $(calc) `"'], iaids: [103] },
  { hostname: '$(1023', duids: ['$(Remove-Item C:\\ -Recurse)'], iaids: [104] },
  { hostname: '`;1024', duids: ['`; calc; `'], iaids: [105] },
  { hostname: '#>1025', duids: ['<# x'], iaids: [106] },
  { hostname: '<#1026', duids: ['x #>'], iaids: [107] },
  { hostname: '\b\x1b1027', duids: ['\0\x7f\x85\x9b[2J'], iaids: [108] },
  { hostname: '\u202e\u20661028', duids: ['\u061c\u200e\u200f\u202a\u2069'], iaids: [109] },
  { hostname: '\r\n1029', duids: ['a\nb\r\u2028\u2029'], iaids: [110] },
  { hostname: '\u{1f600}\u00e41030', duids: [], iaids: [111] },
  // DUIDs that PowerShell would read as a number, or as a word other than a DUID, if bare.
  { hostname: 'PC1011', duids: ['1e-05'], iaids: [112] },
  { hostname: 'PC1012', duids: ['1e-0d'], iaids: [113] },
  { hostname: 'PC1013', duids: ['00'], iaids: [114] },
  { hostname: 'PC1014', duids: ['00030001001122334455'], iaids: [115] },
  // A real client, which stands bare, registered twice: the page marks the second as a repeat.
  ...Array(2).fill({ hostname: 'PC1015', duids: ['00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55'], iaids: [116] }),
  // Hostnames that give no address: their rows have the addresses the clients send, or none.
  { hostname: "PC'; calc #", duids: ["'; calc #"], iaids: [201], ipv4s: ['10.9.0.1'] },
  { hostname: '\u2018; $(calc) \u201c <# x #> \u2019', duids: ['\u201b'], iaids: [202], ipv4s: ['10.9.0.2'] },
  { hostname: 'a\nb`\r\u202e\t', duids: ['`\n'], iaids: [203, 204], ipv4s: ['10.9.0.3', '10.9.0.4'] },
  { hostname: 'PC`$(calc)', duids: ['00-01`;'], iaids: [205], ipv4s: ['10.9.0.5'] },
];
const byIaid = new Map(hostile.flatMap((client) => client.iaids.map((iaid) => [String(iaid), client])));

// Each named parameter of the command and what its argument must read as; with DHCP_SERVER
// unset the command acts on the computer it runs on and names none.
function expectedArguments(client, iaid, ipv6) {
  return [
    ...(settings.DHCP_SERVER ? [['-ComputerName', settings.DHCP_SERVER]] : []),
    ['-Prefix', prefix],
    ['-IPAddress', ipv6 === '' ? null : ipv6],
    ['-ClientDuid', client.duids[0] ?? ''],
    ['-Iaid', iaid],
    ['-Name', `${client.hostname}.${settings.DHCP_DOMAIN ?? ''}`],
    ['-Description', 'Auto-reserved after rollout'],
  ];
}

// Characters that must not stand raw in a line an administrator reads or pastes.
const controls = /[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/u;

// Checks that the line is one reservation command and returns its -Iaid. `ipv6Of` gives the
// address the row of that IAID shows, empty where it has none (and the page leaves it out).
function checkCommand(parser, line, ipv6Of, what) {
  // PowerShell would read a raw control inside a literal as part of it; the terminal it is pasted
  // into would act on it first, so every such character must be built by [char].
  if (controls.test(line)) throw new Error(`${what}: a raw control or bidi character in ${JSON.stringify(line)}`);
  const command = oneCommand(parse(parser, line, what), what);
  assertEqual(command.name, 'Add-DhcpServerv6Reservation', `${what}: command`);
  const read = command.parameters.map(({ name, argument }) =>
    [name, argument === null ? null : argumentValue(argument, `${what} ${name}`)]);
  const iaid = read.find(([name]) => name === '-Iaid')?.[1];
  const client = byIaid.get(iaid);
  if (!client) throw new Error(`${what}: -Iaid ${iaid} is no registered IAID`);
  assertEqual(read, expectedArguments(client, iaid, ipv6Of(iaid)), `${what}: parameters and their values`);
  return iaid;
}

// A comment line of the script: it must end at its line's end, and stay a comment when pasted
// into a block comment, so it holds no #> and no control. The grammar reads no text that is only
// a comment, so a command follows it in the parse, which must stay a command; and it opens a
// block comment at <#, where PowerShell's line comment goes on to the line's end, so the parse
// sees <# masked.
function checkComment(parser, line, what) {
  if (!line.startsWith('# ') || line.includes('#>') || controls.test(line)) {
    throw new Error(`${what}: not a closed comment line: ${JSON.stringify(line)}`);
  }
  const root = parse(parser, `${line.replaceAll('<#', '<_')}\r\nGet-Date`, what);
  assertEqual(root.namedChildren.map((node) => node.type), ['comment', 'statement_list'], `${what}: nodes`);
  assertEqual(oneCommand({ namedChildren: [root.namedChildren[1]] }, what).name, 'Get-Date', `${what}: next line`);
}

async function pageRows(page) {
  await page.goto(`${origin}/dhcp6`);
  return page.$$eval('table tr:has(td)', (rows) => rows.map((row) => ({
    omitted: row.dataset.omitted ?? '',
    ipv6: row.cells[3].textContent,
    command: row.cells[4].textContent,
  })));
}

// The address the page shows for each IAID, and the IAIDs of the rows it keeps.
function addresses(rows, parser) {
  const ipv6 = new Map();
  const kept = new Set();
  for (const [i, row] of rows.entries()) {
    const what = `row ${i + 1} of /dhcp6, read for its IAID`;
    const iaid = oneCommand(parse(parser, row.command, what), what).parameters.find((p) => p.name === '-Iaid');
    const key = argumentValue(iaid.argument, what);
    ipv6.set(key, row.ipv6);
    if (row.omitted === '') kept.add(key);
  }
  return { ipv6, kept };
}

async function register() {
  for (const client of hostile) {
    const response = await request(`${origin}/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(client),
    });
    assertEqual(response.status, 204, `registration of ${JSON.stringify(client.hostname)}`);
  }
}

async function pageCells({ parser, page }) {
  const rows = await pageRows(page);
  assertEqual(rows.length, hostile.reduce((sum, client) => sum + client.iaids.length, 0), 'rows');
  rows.forEach((row, i) => checkCommand(parser, row.command, () => row.ipv6, `row ${i + 1} (${row.omitted || 'kept'})`));
}

async function scriptLines({ parser, page }) {
  const { ipv6, kept } = addresses(await pageRows(page), parser);
  const text = await (await request(`${origin}/dhcp6.ps1`)).text();
  const lines = text.replace(/^\ufeff/, '').split('\r\n');
  assertEqual(lines.pop(), '', 'the end of the script');
  const commands = [];
  lines.forEach((line, i) => {
    const what = `line ${i + 1} of /dhcp6.ps1`;
    if (line.startsWith('#')) checkComment(parser, line, what);
    else commands.push(checkCommand(parser, line, (iaid) => ipv6.get(iaid) ?? '', what));
  });
  // Not vacuous: the script holds a command for every row the page keeps, and no other.
  assertEqual(commands.sort(), [...kept].sort(), 'IAIDs of the script commands');
}

// Parameters that only PowerShell 7 has, of the cmdlets a client script uses; Windows PowerShell
// 5.1 refuses the whole command.
const powershell7Only = ['-AsArray', '-EscapeHandling', '-Parallel', '-SkipCertificateCheck', '-AsHashtable',
  '-StatusCodeVariable', '-ResponseHeadersVariable', '-Authentication', '-Token', '-SkipHttpErrorCheck'];

function clientScript({ parser }) {
  const section = readFileSync(readme, 'utf8').split(/^## /m).find((part) => part.startsWith('Registering a client\n'));
  const blocks = [...(section ?? '').matchAll(/^```powershell\n(.*?)^```$/gms)].map((match) => match[1]);
  assertEqual(blocks.length, 1, "PowerShell blocks under the README's \"Registering a client\"");
  // The grammar has no ternary, ?? or ?. (PowerShell 7), which therefore fail the parse; its
  // && and || chains are PowerShell 7 too.
  assertEqual(newerNumberSuffixes(blocks[0]), [], 'client script: numbers only PowerShell 7 reads');
  const root = parse(parser, numberSuffixesRead(blocks[0]), 'client script');
  const chains = nodesOfType(root, 'pipeline_chain_tail').map((node) => node.text);
  assertEqual(chains, [], 'client script: && and || chains');
  const newer = nodesOfType(root, 'command_parameter').map((node) => node.text)
    .filter((name) => powershell7Only.some((only) => only.toLowerCase() === name.toLowerCase()));
  assertEqual(newer, [], 'client script: parameters only PowerShell 7 has');
}

const checks = [
  ['clients whose text tries to break out of its argument register', register],
  ['every command cell of /dhcp6 is one reservation command', pageCells],
  ['every line of /dhcp6.ps1 is one reservation command or a closed comment', scriptLines],
  ["the README's client script parses as Windows PowerShell 5.1 reads it", clientScript],
];

async function setUp() {
  const parser = await powershellParser().catch((error) => {
    throw new Error(`the PowerShell grammar is missing: run scripts/install-deps --test (npm ci in tests/browser)\n${error}`);
  });
  return startWith(settings, async () => {
    const browser = await launchChromium();
    return { parser, browser, page: await browser.newPage() };
  });
}

console.log(`settings: ${settingsName}`);
process.exitCode = await runChecks(checks, setUp, stopAll);
