// Builds the window's page into one folder: index.html, app.js, app.css, the locale files and
// the fonts. Usage:
//   node build.mjs --out <dir> --deps <dir holding the unpacked font packages>
//   node build.mjs --tests <dir>     (bundles tests/*.test.ts for node's test runner)
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const fonts = [
  ['fontsource-variable-inter/files/inter-latin-wght-normal.woff2', 'InterVariable.woff2'],
  ['fontsource-variable-fraunces/files/fraunces-latin-standard-normal.woff2', 'FrauncesVariable.woff2'],
  ['fontsource-variable-jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2', 'JetBrainsMonoVariable.woff2'],
];

async function buildPage(out, deps) {
  mkdirSync(join(out, 'locales'), { recursive: true });
  mkdirSync(join(out, 'fonts'), { recursive: true });
  await build({
    entryPoints: { app: join(here, 'src/main.tsx'), guard: join(here, 'src/guard.ts'), early: join(here, 'src/early.ts') },
    outdir: out,
    bundle: true,
    format: 'iife',
    target: ['safari16'],
    minify: true,
    sourcemap: false,
    legalComments: 'none',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.woff2': 'file' },
    external: ['fonts/*'],
    logLevel: 'warning',
  });
  copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
  for (const f of readdirSync(join(here, 'locales'))) {
    // Parsed and written again: a broken locale file fails the build, not the window.
    const text = JSON.stringify(JSON.parse(readFileSync(join(here, 'locales', f), 'utf8')));
    writeFileSync(join(out, 'locales', f), text);
  }
  for (const [from, to] of fonts) copyFileSync(join(deps, from), join(out, 'fonts', to));
}

async function buildTests(out) {
  mkdirSync(out, { recursive: true });
  const tests = readdirSync(join(here, 'tests')).filter((f) => f.endsWith('.test.ts'));
  await build({
    entryPoints: tests.map((f) => join(here, 'tests', f)),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: ['node20'],
    jsx: 'automatic',
    jsxImportSource: 'preact',
    external: ['node:*'],
    define: { __KZ_SOURCE_DIR__: JSON.stringify(resolve(here, '..')) },
    logLevel: 'warning',
  });
}

if (opt('--tests')) {
  await buildTests(resolve(opt('--tests')));
} else {
  const out = opt('--out');
  const deps = opt('--deps');
  if (!out || !deps) {
    console.error('usage: node build.mjs --out <dir> --deps <dir>');
    process.exit(2);
  }
  await buildPage(resolve(out), resolve(deps));
}
