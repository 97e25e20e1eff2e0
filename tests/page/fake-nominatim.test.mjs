// The fake reverse geocoder speaks the public /reverse API: what a client asking it sees.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { REPLIES, startFakeNominatim } from './fake-nominatim.mjs';

test('fake nominatim: scripted places, failures, held replies and the record of requests', async (t) => {
  const fake = await startFakeNominatim();
  t.after(() => fake.stop());
  fake.answerAt(22.5432, 113.9346, { address: { suburb: '南山区', city: '深圳市', country_code: 'cn' } });
  fake.answerAt(30.213, 103.101, REPLIES.unable);
  fake.answerAt(31, 121, REPLIES.failure(503));
  fake.answerAt(32, 121, REPLIES.garbled);
  const ask = (lat, lon) => fetch(`${fake.url}/reverse?lat=${lat}&lon=${lon}&format=jsonv2&zoom=13`,
    { headers: { 'User-Agent': 'Lumbra/0.0.1' } });

  const found = await ask('22.543', '113.935');
  assert.equal(found.status, 200);
  const result = await found.json();
  assert.deepEqual(result.address, { suburb: '南山区', city: '深圳市', country_code: 'cn' });
  assert.deepEqual([result.name, result.addresstype, result.lat, result.lon], ['南山区', 'suburb', '22.543', '113.935']);
  assert.equal(result.display_name, '南山区, 深圳市');

  assert.deepEqual(await (await ask('30.213', '103.101')).json(), { error: 'Unable to geocode' });
  assert.equal((await ask('31.000', '121.000')).status, 503);
  await assert.rejects((await ask('32.000', '121.000')).json());
  assert.equal((await (await ask('0.500', '0.500')).json()).address.town, '测试镇');
  assert.equal((await ask('north', '1')).status, 400);

  const [first] = fake.requests();
  assert.equal(first.path, '/reverse');
  assert.deepEqual(first.query, { lat: '22.543', lon: '113.935', format: 'jsonv2', zoom: '13' });
  assert.equal(first.userAgent, 'Lumbra/0.0.1');

  fake.setDefault({ ...REPLIES.nameless, hold: true });
  const held = ask('1.000', '1.000');
  await fake.whenPending((n) => n === 1);
  fake.release();
  const nameless = await (await held).json();
  assert.deepEqual(Object.keys(nameless.address), ['road', 'state', 'country', 'country_code']);
  assert.equal(fake.requests().length, 7);
});
