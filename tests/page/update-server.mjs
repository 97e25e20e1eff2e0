// A local HTTPS server publishing the version file, with a throwaway certificate authority
// made by the openssl command line. lumbra-bridge trusts it through --update-ca.
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const VERSION_FILE_PATH = '/lumbra/download/banben.txt';

const OPENSSL_CONFIG = `[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
`;

// EC P-256 keys: quick to make, and every TLS library speaks them.
const EC_KEY = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

async function makeCertificates(dir) {
  const at = (name) => path.join(dir, name);
  const openssl = (args) => run('openssl', args);
  await fs.writeFile(at('openssl.cnf'), OPENSSL_CONFIG);
  await openssl(['req', '-x509', '-new', ...EC_KEY, '-keyout', at('ca.key'), '-out', at('ca.pem'),
    '-days', '2', '-subj', '/CN=Lumbra-Test-CA', '-config', at('openssl.cnf'), '-extensions', 'ca']);
  await openssl(['req', '-new', ...EC_KEY, '-keyout', at('server.key'), '-out', at('server.csr'),
    '-subj', '/CN=127.0.0.1', '-config', at('openssl.cnf')]);
  await openssl(['x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-set_serial', '1', '-days', '2', '-out', at('server.pem'),
    '-extfile', at('openssl.cnf'), '-extensions', 'loopback']);
  return { caFile: at('ca.pem'), cert: at('server.pem'), key: at('server.key') };
}

// Answers GET /lumbra/download/banben.txt with `status` and `body` (changeable with set());
// everything else is a 404. `url` is the version file's address for --update-url,
// `caFile` the authority for --update-ca, `pageUrl` where open_download_page should go.
// requests() lists [{method, path, userAgent}] in arrival order.
export async function startUpdateServer({ body = '', status = 200 } = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'lumbra-update-'));
  let reply = { status, body };
  const seen = [];
  let server;
  try {
    const made = await makeCertificates(dir);
    server = https.createServer(
      { cert: await fs.readFile(made.cert), key: await fs.readFile(made.key) },
      (req, res) => {
        seen.push({ method: req.method, path: req.url, userAgent: req.headers['user-agent'] ?? null });
        req.resume();
        const published = req.method === 'GET' && req.url === VERSION_FILE_PATH;
        res.writeHead(published ? reply.status : 404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(published ? reply.body : 'not found');
      },
    );
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    const origin = `https://127.0.0.1:${server.address().port}`;
    return {
      url: origin + VERSION_FILE_PATH,
      pageUrl: origin + '/lumbra/download/',
      caFile: made.caFile,
      requests: () => seen.map((r) => ({ ...r })),
      set(changes) {
        reply = { ...reply, ...changes };
      },
      async stop() {
        await new Promise((resolve) => {
          server.close(resolve);
          server.closeAllConnections();
        });
        await fs.rm(dir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    server?.close();
    await fs.rm(dir, { recursive: true, force: true });
    throw error;
  }
}
