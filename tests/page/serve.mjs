// Serves the page on a loopback port the way the shell's asset scheme does. With a build at hand
// the answer is the shell's own (`mirval-asset PATH`: status line, headers, blank line, body), with
// its real policy and fresh nonces, and it must be the page of the current source: a build older
// than src/index.html stops the tests. Without a build the same policy is worked out here from
// the source, with the settings the build would write into it.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.MIRVAL_BUILD_DIR || join(repo, 'build');
const assetTool = join(buildDir, 'app', 'mirval-asset');
const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'";

function fromShell(path) {
  const out = execFileSync(assetTool, [path]);
  const split = out.indexOf('\n\n');
  const head = out.subarray(0, split).toString('utf8').split('\n');
  const headers = {};
  for (const line of head.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return { status: Number(head[0]), headers, body: out.subarray(split + 2) };
}

function nonce() {
  return randomBytes(8).readBigUInt64BE().toString();
}

// A setting the build writes into the page ("@NAME@" in the source): the build's own value, or the
// default the build files give it.
export function buildSetting(name) {
  const cache = join(buildDir, 'CMakeCache.txt');
  const cached = existsSync(cache) && readFileSync(cache, 'utf8').match(new RegExp('^' + name + ':[A-Z]+=(.*)$', 'm'));
  if (cached) return cached[1];
  const declared = readFileSync(join(repo, 'shell', 'CMakeLists.txt'), 'utf8').match(new RegExp('set\\(' + name + ' "([^"]*)"'));
  if (!declared) throw new Error('the build files do not set ' + name);
  return declared[1];
}

function sourcePage() {
  return readFileSync(join(repo, 'src', 'index.html'), 'utf8').replace(/@(MIRVAL_[A-Z_]+)@/g, (_, name) => buildSetting(name));
}

// The page the build serves, nonces aside, must be the source's.
function assertCurrentPage() {
  const served = fromShell('/index.html').body.toString('utf8').replace(/ nonce="[0-9]+"/g, '');
  if (served !== sourcePage()) {
    throw new Error('the build in ' + buildDir + ' serves an older page than src/index.html: rebuild it (cmake --build ' + buildDir + ')');
  }
}

function fromSource(path) {
  const src = join(repo, 'src');
  if (path === '/whats-new.txt') {
    return { status: 200, headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: readFileSync(join(src, 'whats-new.txt')) };
  }
  const html = sourcePage();
  const hashes = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)].map(
    (m) => "'sha256-" + createHash('sha256').update(m[1], 'utf8').digest('base64') + "'",
  );
  const nonces = [];
  const page = html.replace(/<style\b/gi, (tag) => {
    const n = nonce();
    nonces.push("'nonce-" + n + "'");
    return tag + ' nonce="' + n + '"';
  });
  const policy = BASE_POLICY + ' ' + nonces.join(' ') + "; script-src 'self' " + hashes.join(' ');
  return {
    status: 200,
    headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': policy },
    body: Buffer.from(page, 'utf8'),
  };
}

const servedByShell = existsSync(assetTool);

export function serveAsset(path) {
  return servedByShell ? fromShell(path) : fromSource(path);
}

export async function startServer() {
  if (servedByShell) assertCurrentPage();
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    try {
      const asset = serveAsset(path);
      res.writeHead(asset.status, asset.headers);
      res.end(asset.body);
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, close: () => new Promise((r) => server.close(r)) };
}
