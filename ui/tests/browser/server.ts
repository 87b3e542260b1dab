// Serves the built page as the program does: the four files from dist/, every unknown path
// answered with the document, and the document sent with the program's policy header, a fresh
// style nonce in place of its placeholder and the digests of both scripts.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

export const NONCE_PLACEHOLDER = '__QUORVEL_STYLE_NONCE__';
const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export interface PageFiles {
  /** request path → bytes, e.g. "/assets/index-….js" */
  files: Map<string, Buffer>;
  pageScript: string;
  askScript: string;
  styleSheet: string;
}

/** Reads dist/ and names its parts; throws unless it holds exactly the four page files. */
export function readPageFiles(dist: string): PageFiles {
  const files = new Map<string, Buffer>();
  files.set('/index.html', readFileSync(join(dist, 'index.html')));
  for (const name of readdirSync(join(dist, 'assets'))) {
    files.set(`/assets/${name}`, readFileSync(join(dist, 'assets', name)));
  }
  const others = readdirSync(dist).filter((n) => n !== 'index.html' && n !== 'assets');
  const html = files.get('/index.html')!.toString('utf8');
  const scripts = [...files.keys()].filter((p) => p.endsWith('.js'));
  const sheets = [...files.keys()].filter((p) => p.endsWith('.css'));
  const pageScript = scripts.filter((p) => html.includes(`src="${p}"`));
  const askScript = scripts.filter((p) => !html.includes(`src="${p}"`));
  if (others.length > 0 || files.size !== 4 || sheets.length !== 1 || pageScript.length !== 1 || askScript.length !== 1) {
    throw new Error(`dist/ must hold exactly the document, one style sheet and two scripts: ${[...files.keys(), ...others].join(', ')}`);
  }
  return { files, pageScript: pageScript[0], askScript: askScript[0], styleSheet: sheets[0] };
}

const digest = (bytes: Buffer) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

/** `extra` adds test-only files (same origin, so the policy admits them). */
export async function startPageServer(page: PageFiles, extra = new Map<string, Buffer>()): Promise<PageServer> {
  const scriptSrc = `script-src 'self' ${digest(page.files.get(page.askScript)!)} ${digest(page.files.get(page.pageScript)!)}`;
  const server: Server = createServer((req, res) => {
    let path: string;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    } catch {
      path = '/index.html';
    }
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    let body = page.files.get(path) ?? extra.get(path);
    if (!body) path = '/index.html';
    body ??= page.files.get(path)!;
    const headers: Record<string, string> = {
      'Content-Type': MIME[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    };
    if (path.endsWith('.html')) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').replaceAll(NONCE_PLACEHOLDER, nonce), 'utf8');
      headers['Content-Security-Policy'] = BASE_POLICY.replace(
        "style-src 'self' 'unsafe-inline'",
        `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
      ) + `; ${scriptSrc}`;
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
