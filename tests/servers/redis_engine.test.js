'use strict';
// The Node Redis engine against a real redis-server: the shared limiter table,
// the native engine's results, the middleware, and every way Redis fails.
const assert = require('node:assert');
const http = require('node:http');
const { test, before, after } = require('node:test');
const Redis = require('ioredis');
const { CASES_BASE_MS, RedisServer, haveRedisServer, loadVorn, pause, readCases } =
  require('./redis_support');

const skip = haveRedisServer ? false : 'redis-server is not installed';
// A failing check may wait for the timeout (200 ms here); a hang would take seconds.
const SLOW_CHECK_MS = 600;
const { VornNode, RedisEngine, createEngine, middleware, keyDigest } = loadVorn();

let server;
let admin;
const engines = [];
before(async () => {
  if (skip) return;
  server = await new RedisServer().start();
  admin = new Redis(server.port, '127.0.0.1');
  admin.on('error', () => {});  // the outage test kills the server under it
});
after(async () => {
  for (const engine of engines) await engine.close();
  if (admin) admin.disconnect();
  if (server) await server.kill();
});

async function engine(config) {
  // A roomy timeout, so that a loaded machine does not take the engine off Redis.
  const made = createEngine({ redis: server.url, redisTimeoutMs: 1000, ...config });
  engines.push(made);
  await made.ready();
  return made;
}

function quietLogger() {
  const lines = [];
  return { lines, warn: (line) => lines.push(line) };
}

async function until(condition, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await pause(20);
  }
}

test('the scripts give the tabled answers', { skip }, async () => {
  let now = 0;
  for (const [number, limiterCase] of readCases().entries()) {
    const { algorithm, capacity, refillRate } = limiterCase;
    const checked = await engine({ algorithm, capacity, refillRate, redisPrefix: `case${number}:`,
      clock: () => now });
    for (const step of limiterCase.steps) {
      now = CASES_BASE_MS + step.at;
      const where = `${algorithm} ${capacity} ${refillRate} at ${step.at}`;
      const result = await checked.checkRequest(step.key, '/', 0);
      assert.deepStrictEqual([result.reason, result.wouldBlock, result.debugInfo],
        [step.reason, step.reason !== 'within_limit', step.message], where);
      // The raw reply carries the count the Node result leaves out.
      const { command, keyPrefix, args } = checked.limits;
      const reply = await checked.client[command](`${keyPrefix}raw:${step.key}`, ...args, now);
      assert.strictEqual(reply.split(' ')[1], step.remaining, where);
    }
    assert.strictEqual(checked.degraded, false);
  }
});

test('checkLimits tells waits that hold, and the native figures', { skip }, async () => {
  let now = CASES_BASE_MS;
  const cases = [['token_bucket', 3, 2], ['leaky_bucket', 3, 2], ['fixed_window', 3, 0],
    ['sliding_window', 3, 0]];
  for (const [number, [algorithm, capacity, refillRate]] of cases.entries()) {
    const checked = await engine({ algorithm, capacity, refillRate, redisPrefix: `told${number}:`,
      clock: () => now });
    const native = new VornNode({ algorithm, capacity, refillRate }).checkLimits('a', '/', 0);
    let result = await checked.checkLimits('a', '/', 0);
    assert.deepStrictEqual(Object.keys(result), Object.keys(native), algorithm);
    assert.deepStrictEqual([result.limit, result.remaining, result.retryAfterMs, result.windowMs],
      [native.limit, native.remaining, 0, native.windowMs], algorithm);
    while (result.allowed) {
      now += 7;
      result = await checked.checkLimits('a', '/', 0);
    }
    const refusedAt = now;
    const wait = result.retryAfterMs;
    assert.ok(wait > 0, algorithm);
    now = refusedAt + wait - 1;
    assert.strictEqual((await checked.checkLimits('a', '/', 0)).allowed, false, algorithm);
    now = refusedAt + wait;
    assert.strictEqual((await checked.checkLimits('a', '/', 0)).allowed, true, algorithm);
  }
});

test('results equal the native engine', { skip }, async () => {
  for (const algorithm of ['token_bucket', 'sliding_window', 'fixed_window', 'leaky_bucket', 'x']) {
    for (const mode of ['active', 'shadow', 'disabled', 'Shadow']) {
      const config = { algorithm, mode, capacity: 2, refillRate: 0 };
      const native = new VornNode(config);
      const shared = await engine({ ...config, redisPrefix: `${algorithm}:${mode}:` });
      for (const ip of ['10.0.0.1', '10.0.0.1', '10.0.0.1', '10.0.0.2']) {
        assert.deepStrictEqual(await shared.checkRequest(ip, '/', Date.now()),
          native.checkRequest(ip, '/', Date.now()), `${algorithm} ${mode}`);
      }
    }
  }
});

test('keys carry the prefix and the limits, and expire', { skip }, async () => {
  await (await engine({ algorithm: 'leaky_bucket', capacity: 2.5, refillRate: 0.1 }))
    .checkRequest('10.0.0.1', '/', 0);
  // The same text a Python engine writes: whole numbers as digits, others by their bits.
  // The client's part is the digest of '10.0.0.1', as vorn/redis_engine.py writes it.
  const key = 'vorn:lb:x4004000000000000:x3fb999999999999a:9QRzRBIvDe6ZdLpnYeYcaw';
  const ttl = await admin.pttl(key);
  assert.ok(ttl > 0 && ttl <= 10001, `ttl ${ttl}`);
});

test('a bad URL fails at construction without its password', { skip }, () => {
  for (const redis of ['http://u:hunter2@host/0', 'redis://u:hunter2@host:port/0', 'hunter2']) {
    assert.throws(() => createEngine({ redis }), (err) => {
      assert.match(err.message, /Redis URL/);
      assert.doesNotMatch(err.message, /hunter2/);
      return true;
    });
  }
  assert.throws(() => createEngine({ redis: server.url, onError: 'ignore' }), /onError/);
});

test('the middleware limits node:http servers that share one Redis', { skip }, async () => {
  const servers = [];
  for (let i = 0; i < 2; i++) {
    const limit = middleware.createRateLimiter({
      engine: await engine({ capacity: 3, refillRate: 0, redisPrefix: 'mw:' }),
      identity: () => 'one-client' });
    const httpServer = http.createServer(limit.wrap((req, res) => res.end('ok')));
    await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
    servers.push(httpServer);
  }
  const statuses = [];
  for (let i = 0; i < 8; i++) {
    const { port } = servers[i % 2].address();
    const response = await fetch(`http://127.0.0.1:${port}/`);
    await response.text();
    statuses.push(response.status);
  }
  for (const httpServer of servers) httpServer.close();
  assert.deepStrictEqual(statuses, [200, 200, 200, 429, 429, 429, 429, 429]);
});

test('an outage is answered as configured, then checks go back to Redis', { skip },
  async (t) => {
    const expected = { local: [true, true, false], allow: [true, true, true],
      deny: [false, false, false] };
    for (const [onError, verdicts] of Object.entries(expected)) {
      await t.test(onError, async () => {
        const logger = quietLogger();
        const checked = await engine({ algorithm: 'fixed_window', capacity: 2, onError, logger,
          redisProbeIntervalMs: 50, redisPrefix: `${onError}:` });
        assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, true);
        await server.kill();
        const answers = [];
        for (let i = 0; i < 3; i++) {
          const started = Date.now();
          answers.push((await checked.checkRequest('10.0.0.1', '/', Date.now())).allowed);
          assert.ok(Date.now() - started < SLOW_CHECK_MS);
        }
        assert.deepStrictEqual(answers, verdicts);
        assert.strictEqual(checked.degraded, true);
        await server.start();
        await until(() => !checked.degraded);
        assert.strictEqual(logger.lines.length, 2, logger.lines.join('\n'));
        assert.match(logger.lines[1], /answers again/);
        await checked.checkRequest('10.0.0.7', '/', 0);
        assert.strictEqual(
          await checked.client.exists(`${onError}:fw:2:60000:${keyDigest('10.0.0.7')}`), 1);
      });
    }
  });

test('a paused Redis hits the timeout', { skip }, async () => {
  const logger = quietLogger();
  const checked = await engine({ algorithm: 'fixed_window', capacity: 2, onError: 'deny',
    logger, redisProbeIntervalMs: 50, redisPrefix: 'paused:', redisTimeoutMs: 200 });
  await checked.checkRequest('10.0.0.1', '/', 0);
  await admin.client('PAUSE', 2000);
  const started = Date.now();
  assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, false);
  assert.ok(Date.now() - started < SLOW_CHECK_MS);
  assert.strictEqual(checked.degraded, true);
  await admin.client('UNPAUSE');
  await until(() => !checked.degraded);
  // Whether or not Redis ran the check that timed out, nothing is left now.
  assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).debugInfo,
    '0 requests remaining');
});

test('a primary turned replica drops the connection, then is used again', { skip }, async () => {
  const logger = quietLogger();
  const checked = await engine({ onError: 'deny', logger, redisProbeIntervalMs: 50,
    redisPrefix: 'demoted:' });
  assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, true);
  const before = await checked.client.client('ID');
  const other = await new RedisServer().start();
  try {
    await admin.replicaof('127.0.0.1', other.port);
    assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, false);
    await admin.replicaof('NO', 'ONE');
    await until(() => !checked.degraded);
  } finally {
    await other.kill();
  }
  assert.match(logger.lines[0], /READONLY/);
  // The engine's connection was made again after the replica's answer.
  assert.notStrictEqual(await checked.client.client('ID'), before);
  assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, true);
});

test('a full Redis keeps the engine off it until scripts run again', { skip }, async () => {
  const logger = quietLogger();
  const checked = await engine({ onError: 'deny', logger, redisProbeIntervalMs: 50,
    redisPrefix: 'full:' });
  await admin.config('SET', 'maxmemory', '1');  // every write refused; PING still answers
  const until500 = Date.now() + 500;  // ten probe intervals
  while (Date.now() < until500) {
    assert.strictEqual((await checked.checkRequest('10.0.0.1', '/', 0)).allowed, false);
    await pause(10);
  }
  await admin.config('SET', 'maxmemory', '0');
  await until(() => !checked.degraded);
  assert.strictEqual(logger.lines.length, 2, logger.lines.join('\n'));
  assert.match(logger.lines[0], /OOM/);
});

test('log lines never show the password', { skip }, async () => {
  const locked = await new RedisServer('--requirepass', 'right-one').start();
  const logger = quietLogger();
  const checked = new RedisEngine({ redis: `redis://:hunter2-wrong@127.0.0.1:${locked.port}/0`,
    logger }, VornNode);
  await checked.checkRequest('10.0.0.1', '/', 0);
  await until(() => logger.lines.length >= 1);
  await checked.close();
  await locked.kill();
  assert.doesNotMatch(logger.lines.join('\n'), /hunter2/);
});
