// A stand-in Nominatim-compatible reverse geocoder on 127.0.0.1 for the page tests, written
// from the public API: GET /reverse?lat=..&lon=..&format=jsonv2 answers one jsonv2 result
// (or {"error":"Unable to geocode"} where nothing is near), scripted per point or by default,
// with the service's failures, replies held until the test releases them, and a record of
// every request with its arrival time, query and User-Agent.
import http from 'node:http';
import { changes, listenOnLoopback } from './fake-service.mjs';

const LICENCE = 'Data © OpenStreetMap contributors, ODbL 1.0. http://osm.org/copyright';

const send = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

// A jsonv2 result named after the first part of its address.
function resultBody(address, lat, lon) {
  const parts = Object.entries(address).filter(([key, value]) =>
    typeof value === 'string' && key !== 'country_code' && !key.startsWith('ISO3166'));
  const [addresstype, name] = parts[0] ?? ['place', ''];
  return {
    place_id: 204371942, licence: LICENCE, osm_type: 'relation', osm_id: 3180910, lat, lon,
    category: 'boundary', type: 'administrative', place_rank: 19, importance: 0.35, addresstype, name,
    display_name: parts.map(([, value]) => value).join(', '), address, boundingbox: [lat, lat, lon, lon],
  };
}

// Replies, each optionally with hold: true (kept back until release(), or the client goes away):
//   {address: {suburb: '南山区', city: '深圳市', country_code: 'cn'}}   a place
//   {unable: true}       nothing near: {"error":"Unable to geocode"}
//   {status: 500}        an error status with the service's error object
//   {garbled: true}      a success whose body is not JSON
//   {nameless: true}     an address without any name of a place
export const REPLIES = {
  unable: { unable: true },
  failure: (status = 500) => ({ status }),
  garbled: { garbled: true },
  nameless: { nameless: true },
};

const NAMELESS = { road: 'G4京港澳高速', state: '湖南省', country: '中国', country_code: 'cn' };

function answer(res, reply, lat, lon) {
  if (res.destroyed) return;
  if (reply.status) {
    send(res, reply.status, { error: { code: reply.status, message: http.STATUS_CODES[reply.status] ?? 'error' } });
  } else if (reply.unable) {
    send(res, 200, { error: 'Unable to geocode' });
  } else if (reply.garbled) {
    send(res, 200, '{"place_id":204371942,"licence":"Data © Open');
  } else {
    send(res, 200, resultBody(reply.nameless ? NAMELESS : reply.address, lat, lon));
  }
}

export async function startFakeNominatim() {
  const state = {
    scripted: [], fallback: { address: { town: '测试镇', county: '测试县', country: '中国', country_code: 'cn' } },
    requests: [], pending: 0, held: [],
  };
  const { changed, until } = changes();
  // The nearest scripted point within about 100 m (0.001°); the latest of equals wins.
  const replyFor = (lat, lon) => {
    let best = 0.001;
    let reply = state.fallback;
    for (const entry of state.scripted) {
      const off = Math.max(Math.abs(entry.lat - lat), Math.abs(entry.lon - lon));
      if (off <= best) {
        best = off;
        reply = entry.reply;
      }
    }
    return reply;
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    state.requests.push({
      arrived: performance.now(), path: url.pathname, query: Object.fromEntries(url.searchParams),
      userAgent: req.headers['user-agent'] ?? null, headers: { ...req.headers },
    });
    changed();
    if (req.method !== 'GET' || url.pathname !== '/reverse') {
      send(res, 404, { error: { code: 404, message: 'Not Found' } });
      return;
    }
    const latText = url.searchParams.get('lat') ?? '';
    const lonText = url.searchParams.get('lon') ?? '';
    const lat = Number(latText);
    const lon = Number(lonText);
    if (latText === '' || lonText === '' || !Number.isFinite(lat) || !Number.isFinite(lon)) {
      send(res, 400, { error: { code: 400, message: "Parameter 'lat' and 'lon' must be numbers." } });
      return;
    }
    const reply = replyFor(lat, lon);
    state.pending += 1;
    res.on('close', () => {
      state.pending -= 1;
      changed();
    });
    changed();
    if (reply.hold) state.held.push(() => answer(res, reply, latText, lonText));
    else answer(res, reply, latText, lonText);
  });
  const { port, stop } = await listenOnLoopback(server);

  return {
    // The service address for the geocoderUrl setting.
    url: `http://127.0.0.1:${port}`,
    answerAt: (lat, lon, reply) => state.scripted.push({ lat, lon, reply }),
    setDefault: (reply) => { state.fallback = reply; },
    // [{arrived (ms, performance.now()), path, query, userAgent, headers}]
    requests: () => state.requests,
    // Resolves once `ready(requests)` holds.
    whenRequests: (ready) => until(() => ready(state.requests)),
    // Requests neither answered nor given up by the client yet.
    pending: () => state.pending,
    whenPending: (ready) => until(() => ready(state.pending)),
    // Answers the held requests still open.
    release: () => {
      for (const reply of state.held.splice(0)) reply();
    },
    stop,
  };
}
