// A fake VEXA backend over TLS that speaks HTTP/2 (and HTTP/1.1 to clients
// that do not offer h2), for the tests of vexa-mcp on a real network; see
// testing/node_backend.h for how the tests start it. It listens on
// 127.0.0.1 only and serves
//
//   POST /mcp          JSON-RPC 2.0: initialize, tools/list, tools/call of
//                      "echo" (answers "echo #N", N counting its calls),
//                      "slow" (answers after arguments.ms) and "drop" (reads
//                      the call, then closes the connection without a reply)
//   GET  /v1/playbook  the playbook as {"version","content"}
//
// Both want "x-api-key: <--api-key>"; anything else gets 401. Each line
// "stats" on standard input is answered on standard output with one JSON line:
// the TLS connections it accepted, how many of them resumed an earlier TLS
// session, the HTTP/2 sessions, the ALPN protocol of each connection, and how
// often each JSON-RPC method and tool was called.
//
//   node h2_backend.mjs --cert leaf.crt --key leaf.key --api-key KEY
//       [--http1-only] [--idle-close MS]
// With --http1-only it offers no h2 (https module, ALPN http/1.1); with
// --idle-close it closes a connection that has carried no request for MS
// milliseconds, as a load balancer does (HTTP/2: GOAWAY, then the close).
// The first line on standard output is "listening on PORT".
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const apiKey = option('--api-key') ?? '';
const http1Only = args.includes('--http1-only');
const idleClose = Number(option('--idle-close') ?? 0);
const tls = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) };

const stats = { connections: 0, resumed: 0, sessions: 0, alpn: [], methods: {}, tools: {} };
// Connections by the client's port (a request's and a session's socket are
// proxies of the real one, whose port they report): the real socket, its
// HTTP/2 session if any, when it last carried a request and how many it
// carries now.
const conns = new Map(); // remote port -> { socket, session, last: ms, active }
const sessionsByPort = new Map(); // a session can come before its connection's event

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function result(id, value) {
  return { jsonrpc: '2.0', id, result: value };
}

const tools = [
  { name: 'echo', description: 'Answers with how often it was called.', inputSchema: { type: 'object' } },
  { name: 'slow', description: 'Answers after arguments.ms.', inputSchema: { type: 'object' } },
  { name: 'drop', description: 'Closes the connection without answering.', inputSchema: { type: 'object' } },
];

function handleRPC(req, res, rpc) {
  const method = typeof rpc.method === 'string' ? rpc.method : '';
  stats.methods[method] = (stats.methods[method] ?? 0) + 1;
  if (method === 'initialize') {
    return reply(res, 200, result(rpc.id, {
      protocolVersion: '2024-11-05',
      capabilities: { tools: {} },
      serverInfo: { name: 'vexa-h2-backend', version: '1.0.0' },
    }));
  }
  if (method === 'tools/list') return reply(res, 200, result(rpc.id, { tools }));
  if (method !== 'tools/call') {
    return reply(res, 200, { jsonrpc: '2.0', id: rpc.id, error: { code: -32601, message: `Method not found: ${method}` } });
  }
  const name = rpc.params?.name;
  const count = (stats.tools[name] ?? 0) + 1;
  stats.tools[name] = count;
  const text = (t) => result(rpc.id, { content: [{ type: 'text', text: t }] });
  if (name === 'echo') return reply(res, 200, text(`echo #${count}`));
  if (name === 'slow') {
    const ms = Number(rpc.params?.arguments?.ms ?? 0);
    return setTimeout(() => reply(res, 200, text(`slow after ${ms} ms`)), ms);
  }
  if (name === 'drop') return req.stream ? req.stream.session.destroy() : req.socket.destroy();
  return reply(res, 200, { jsonrpc: '2.0', id: rpc.id, error: { code: -32601, message: `Unknown tool: ${name}` } });
}

function handle(req, res) {
  const entry = conns.get(req.socket.remotePort);
  if (entry) {
    entry.active += 1;
    entry.last = Date.now();
    res.on('close', () => {
      entry.active -= 1;
      entry.last = Date.now();
    });
  }
  if (req.headers['x-api-key'] !== apiKey) return reply(res, 401, { error: 'unauthorized' });
  if (req.method === 'GET' && req.url === '/v1/playbook') {
    stats.methods.playbook = (stats.methods.playbook ?? 0) + 1;
    return reply(res, 200, { version: 'pb-h2-1', content: 'VEXA playbook\nDIVIDER \u2014 PAYLOAD BEGINS\nUse the tools well.' });
  }
  if (req.method !== 'POST' || req.url !== '/mcp') return reply(res, 404, { error: 'not found' });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let rpc;
    try {
      rpc = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return reply(res, 200, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
    }
    handleRPC(req, res, rpc);
  });
}

const server = http1Only
  ? https.createServer({ ...tls, ALPNProtocols: ['http/1.1'], keepAliveTimeout: 0 }, handle)
  : http2.createSecureServer({ ...tls, allowHTTP1: true }, handle);

// Each response goes out at once, as a real server's does (no Nagle delay
// waiting for the client's acknowledgement of the last piece).
server.on('connection', (socket) => socket.setNoDelay(true));
server.on('secureConnection', (socket) => {
  stats.connections += 1;
  if (socket.isSessionReused()) stats.resumed += 1;
  stats.alpn.push(socket.alpnProtocol || 'none');
  const port = socket.remotePort;
  conns.set(port, { socket, session: sessionsByPort.get(port) ?? null, last: Date.now(), active: 0 });
  socket.on('close', () => {
    conns.delete(port);
    sessionsByPort.delete(port);
  });
});
server.on('session', (session) => {
  stats.sessions += 1;
  const port = session.socket.remotePort;
  sessionsByPort.set(port, session);
  const entry = conns.get(port);
  if (entry) entry.session = session;
});

// An idle connection ends the way a load balancer ends one: HTTP/2 says
// GOAWAY first, then the TLS connection is shut down in order.
if (idleClose > 0) {
  setInterval(() => {
    const now = Date.now();
    for (const [port, entry] of conns) {
      if (entry.active > 0 || now - entry.last < idleClose) continue;
      conns.delete(port);
      if (entry.session) {
        entry.session.goaway();
        setTimeout(() => entry.socket.end(), 50);  // once the GOAWAY is out
      } else {
        entry.socket.end();
      }
    }
  }, Math.max(10, Math.min(100, idleClose / 4)));
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on ${server.address().port}\n`);
});

// Ends with its input, so that a test that goes away takes it along.
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() === 'stats') process.stdout.write(JSON.stringify(stats) + '\n');
});
input.on('close', () => process.exit(0));
