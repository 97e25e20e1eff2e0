// The page's modules form a tree under main.js: an area imports only the shared state
// module, so each can be read and loaded alone, and no circle can make a module run
// before the one it needs.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { ROOT } from './helpers.mjs';

const UI = path.join(ROOT, 'ui');

async function importsOf(file) {
  const text = await fs.readFile(path.join(UI, file), 'utf8');
  return [...text.matchAll(/\bimport\s*(?:[\w${}\s,*]+from\s*)?\(?\s*['"]([^'"]+)['"]/g)].map((m) => m[1]);
}

test('areas import only the state module, which imports nothing; main.js imports them all', async () => {
  const scripts = (await fs.readdir(UI)).filter((f) => f.endsWith('.js'));
  assert.ok(scripts.length > 5, scripts.join());
  const areas = scripts.filter((f) => f !== 'main.js' && f !== 'state.js');
  assert.deepEqual(await importsOf('state.js'), []);
  for (const area of areas) {
    const imported = await importsOf(area);
    assert.ok(imported.every((m) => m === './state.js'), `${area} imports ${imported.join(', ')}`);
  }
  const fromMain = await importsOf('main.js');
  // A module main.js does not reach would never run (and a reading that found no import
  // at all would pass the rule above for nothing).
  const reached = new Set(fromMain.map((m) => m.replace('./', '')));
  for (const script of scripts.filter((f) => f !== 'main.js')) {
    assert.ok(reached.has(script), `main.js does not import ${script}`);
  }
});
