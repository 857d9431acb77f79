// Reading the sources of the project from a test.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

declare const __KZ_SOURCE_DIR__: string;
export const ROOT: string = __KZ_SOURCE_DIR__;
export const WEB = join(ROOT, 'web');

export function read(rel: string): string {
  return readFileSync(join(ROOT, rel), 'utf8');
}

/** Every .ts/.tsx file under a folder of web/, with its text. */
export function sources(dir: string): { path: string; text: string }[] {
  const out: { path: string; text: string }[] = [];
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.tsx?$/.test(name)) out.push({ path: p, text: readFileSync(p, 'utf8') });
    }
  };
  walk(join(WEB, dir));
  return out;
}

/** The command names of the core's table, in matching order. */
export function coreCommands(): string[] {
  const table = read('src/ipc/command_table.cpp');
  return [...table.matchAll(/\/\*\s*\d+ \*\/ \{"(\w+)"/g)].map((m) => m[1]!);
}
