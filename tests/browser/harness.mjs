// What the browser checks stand on: the real service started on :8080 and stopped by its PID,
// Debian's Chromium found on PATH, and a runner that counts every failure.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

// MAPPER_ORIGIN runs the checks through a proxy in front of the service (tests/proxy).
export const origin = process.env.MAPPER_ORIGIN ?? 'http://localhost:8080';
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function isExecutable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// CHROMIUM wins; otherwise the first chromium on PATH. Users' browsers live in many places, so
// nothing else is guessed.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (dir && isExecutable(path.join(dir, 'chromium'))) return path.join(dir, 'chromium');
  }
  throw new Error('chromium not found on PATH (set CHROMIUM to its full path)');
}

// The background-networking switches keep Chromium from calling out to hosts this machine cannot
// reach; the sandbox can only be dropped, never wanted, when running as root.
export function chromiumArgs() {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // The proxy's certificate is the test's own, trusted by its key alone.
  if (process.env.MAPPER_CERT_SPKI) args.push(`--ignore-certificate-errors-spki-list=${process.env.MAPPER_CERT_SPKI}`);
  return args;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// fetch with a deadline. The timer also keeps Node alive: a request whose server died midway
// can otherwise leave nothing pending, and Node exits with the check unfinished.
export async function request(url, options = {}, ms = 5000) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error(`no answer from ${url} within ${ms} ms`)), ms);
  try {
    return await fetch(url, { ...options, signal: abort.signal });
  } finally {
    clearTimeout(timer);
  }
}

// Starts the binary with exactly the given settings (nothing inherited can change the pages) and
// resolves once it answers on :8080.
export async function startService(env) {
  const binary = process.env.MAPPER_BINARY ?? path.join(repoRoot, 'build/release/ipv6-mapper');
  if (!isExecutable(binary)) throw new Error(`service binary not found: ${binary}`);
  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // A test run that is cut short (a time-out, Ctrl+C) must not leave the service holding :8080.
  process.once('exit', () => child.kill('SIGKILL'));
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      child.kill('SIGKILL');
      process.exit(1);
    });
  }
  for (let waited = 0; waited < 10000; waited += 100) {
    const gone = await Promise.race([exited, sleep(100).then(() => null)]);
    if (gone) throw new Error(`service exited (${gone.code ?? gone.signal}) before serving:\n${stderr}`);
    try {
      if ((await request(`${origin}/`, {}, 1000)).ok) return { child, exited };
    } catch {
      // not listening yet
    }
  }
  child.kill('SIGKILL');
  throw new Error(`service did not answer on ${origin} within 10 s:\n${stderr}`);
}

export async function stopService(service) {
  if (!service) return;
  service.child.kill('SIGTERM');
  const gone = await Promise.race([service.exited, sleep(3000).then(() => null)]);
  if (!gone) {
    service.child.kill('SIGKILL');
    await service.exited;
  }
}

// Debian's Chromium driven by Playwright, with the switches above and the caller's.
export async function launchChromium(extraArgs = []) {
  const { chromium } = await import('playwright-core').catch((error) => {
    throw new Error(`playwright-core is missing: run scripts/install-deps (npm ci in tests/browser)\n${error}`);
  });
  return chromium.launch({ executablePath: findChromium(), args: [...chromiumArgs(), ...extraArgs] });
}

// Starts the service, then what the checks need beside it (`more` resolves to an object with
// the browser), stopping the service again when that fails.
export async function startWith(env, more) {
  const service = await startService(env);
  try {
    return { service, ...(await more()) };
  } catch (error) {
    await stopService(service);
    throw error;
  }
}

// Ends what `startWith` started, as far as it got.
export async function stopAll(context) {
  await context?.browser.close();
  await stopService(context?.service);
}

export function assertEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Runs the checks in order and prints one line per check and the closing tally. A check that
// cannot run (no browser, say) counts as failed, never as skipped.
export async function runChecks(checks, setUp, tearDown) {
  let passed = 0;
  let failed = 0;
  const fail = (name, error) => {
    failed += 1;
    console.log(`FAIL ${name}\n  ${String(error?.stack ?? error).replaceAll('\n', '\n  ')}`);
  };
  let context;
  try {
    context = await setUp();
  } catch (error) {
    fail('set-up', error);
  }
  for (const [name, check] of checks) {
    if (!context) {
      fail(name, 'not run: set-up failed');
      continue;
    }
    try {
      await check(context);
      passed += 1;
      console.log(`ok   ${name}`);
    } catch (error) {
      fail(name, error);
    }
  }
  try {
    await tearDown(context);
  } catch (error) {
    fail('tear-down', error);
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}
