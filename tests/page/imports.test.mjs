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

test('areas import only the state module, which imports nothing; index.html and main.js load them all', async () => {
  const scripts = (await fs.readdir(UI)).filter((f) => f.endsWith('.js'));
  assert.ok(scripts.length > 5, scripts.join());
  const areas = scripts.filter((f) => f !== 'main.js' && f !== 'state.js');
  assert.deepEqual(await importsOf('state.js'), []);
  for (const area of areas) {
    const imported = await importsOf(area);
    assert.ok(imported.every((m) => m === './state.js'), `${area} imports ${imported.join(', ')}`);
  }
  // A script neither index.html nor main.js loads would never run (and a reading that
  // found no import at all would pass the rule above for nothing).
  const html = await fs.readFile(path.join(UI, 'index.html'), 'utf8');
  const loaded = [...html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(loaded, ['nohost.js', 'main.js']);
  const reached = new Set([...loaded, ...(await importsOf('main.js')).map((m) => m.replace('./', ''))]);
  for (const script of scripts) assert.ok(reached.has(script), `nothing loads ${script}`);
});
