// Bundles the unit tests into <dir> and runs them with node's own test runner.
// Usage: node tests/run.mjs <dir>
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, '..', 'node_modules', '.tests'));
const built = spawnSync(process.execPath, [join(here, '..', 'build.mjs'), '--tests', out], { stdio: 'inherit' });
if (built.status !== 0) process.exit(built.status ?? 1);
const files = readdirSync(out).filter((f) => f.endsWith('.test.mjs')).map((f) => join(out, f));
const run = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
