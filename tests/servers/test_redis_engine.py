"""The Redis engines against a real redis-server: the shared limiter table, the
native engine's result dicts, keys and their expiry, and every way Redis fails."""
import asyncio
import logging
import time
import unittest

from redis_support import CASES_BASE_MS, HAVE_REDIS_SERVER, RedisServer, read_cases

import vorn
import vorn_native
from vorn import redis_engine
from vorn.redis_engine import key_digest

# Key names carry a digest of the client's key, never the key itself.
D1 = key_digest("10.0.0.1")

# A failing check may wait for the timeout (200 ms here) and a refused connection;
# a hang on the paused or dead server would take seconds.
SLOW_CHECK_S = 0.6


def without_latency(result):
    return {**result, "decision": {k: v for k, v in result["decision"].items()
                                   if k != "latency_ms"}}


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.0f s" % seconds)
        time.sleep(0.02)


@unittest.skipUnless(HAVE_REDIS_SERVER, "redis-server is not installed")
class RedisEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RedisServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()

    def setUp(self):
        self.client = self.server.client()
        self.client.flushall()

    def tearDown(self):
        self.client.close()

    def test_scripts_give_the_tabled_answers(self):
        for number, (algorithm, capacity, rate, steps) in enumerate(read_cases()):
            now = [0]
            engine = redis_engine.RedisEngine(self.client, algorithm, "active", capacity, rate,
                                              prefix="case%d:" % number, clock=lambda: now[0])
            limits = redis_engine.Limits(algorithm, capacity, rate, "raw%d:" % number)
            script = self.client.register_script(redis_engine.script_text(limits.limiter))
            for at, key, reason, remaining, message in steps:
                now[0] = CASES_BASE_MS + at
                where = "%s %r %r at %d" % (algorithm, capacity, rate, at)
                result = engine.check("ip", "/", key)
                self.assertEqual((result["reason"], result["decision"]["remaining"]),
                                 (reason, remaining), where)
                self.assertEqual(result["would_block"], reason != "within_limit", where)
                reply = script(keys=[limits.key_prefix + key], args=[*limits.args, str(now[0])])
                self.assertEqual(reply.decode().split(" ", 2)[2], message, where)
            self.assertFalse(engine.degraded)

    def test_results_equal_the_native_engines(self):
        for algorithm in ("token_bucket", "sliding_window", "fixed_window", "leaky_bucket", "foo"):
            for mode in ("active", "shadow", "disabled", "Shadow"):
                config = (algorithm, mode, 2.0, 0.0, None, None, "")
                native = vorn_native.RustEngine(*config)
                # The class itself, like RustEngine, runs unknown names leniently.
                shared = redis_engine.RedisEngine(self.client, *config, prefix="%s:%s:" % (algorithm, mode))
                calls = [("10.0.0.1", "/a", None)] * 3 + [("10.0.0.1", "/b", "user-1"),
                                                          ("10.0.0.2", "/c", None)]
                for call in calls:
                    self.assertEqual(without_latency(shared.check(*call)),
                                     without_latency(native.check(*call)), (config, call))
                # check_limits: the same keys, and the same figures but the times.
                told, native_told = shared.check_limits(*calls[0]), native.check_limits(*calls[0])
                self.assertEqual(list(told), list(native_told), config)
                for key in ("allowed", "reason", "limit", "remaining", "window_ms"):
                    self.assertEqual(told.get(key), native_told.get(key), (config, key))

    def test_told_waits_hold(self):
        for number, (algorithm, capacity, rate) in enumerate(
                [("token_bucket", 3, 2), ("leaky_bucket", 3, 2), ("fixed_window", 3, 0),
                 ("sliding_window", 3, 0)]):
            now = [CASES_BASE_MS]
            engine = redis_engine.RedisEngine(self.client, algorithm, "active", capacity, rate,
                                              prefix="told%d:" % number, clock=lambda: now[0])
            result = engine.check_limits("a", "/")
            self.assertEqual(result["retry_after_ms"], 0, algorithm)
            while result["allowed"]:
                now[0] += 7
                result = engine.check_limits("a", "/")
            refused_at, wait = now[0], result["retry_after_ms"]
            self.assertGreater(wait, 0, algorithm)
            now[0] = refused_at + wait - 1
            self.assertFalse(engine.check_limits("a", "/")["allowed"], algorithm)
            now[0] = refused_at + wait
            self.assertTrue(engine.check_limits("a", "/")["allowed"], algorithm)
            # Drained at once, a key is whole again when its reset has passed.
            result = engine.check_limits("b", "/")
            while result["allowed"]:
                result = engine.check_limits("b", "/")
            now[0] += result["reset_after_ms"]
            self.assertEqual(engine.check_limits("b", "/")["remaining"], capacity - 1, algorithm)

    def test_keys_carry_prefix_and_limits_and_expire(self):
        bounds = {"token_bucket": ("vorn:tb:2:1:", 1001), "leaky_bucket": ("vorn:lb:2:1:", 1001),
                  "fixed_window": ("vorn:fw:2:60000:", 60000),
                  "sliding_window": ("vorn:sw:2:60000:", 60001)}
        for algorithm, (prefix, longest_ms) in bounds.items():
            vorn.create_engine(algorithm, capacity=2, refill_rate=1,
                               redis=self.client).check("10.0.0.1", "/")
            ttl = self.client.pttl(prefix + D1)
            self.assertTrue(0 < ttl <= longest_ms, (algorithm, ttl))
        # The text a Node engine writes too: whole numbers as digits, others by their bits.
        vorn.create_engine("leaky_bucket", capacity=2.5, refill_rate=0.1,
                           redis=self.client).check("10.0.0.1", "/")
        self.assertEqual(self.client.exists(
            "vorn:lb:x4004000000000000:x3fb999999999999a:" + D1), 1)
        # Other limits never read this state: a capacity of 1 is spent, 3 is not.
        one = vorn.create_engine(capacity=1, refill_rate=0, redis=self.client)
        three = vorn.create_engine(capacity=3, refill_rate=0, redis=self.client)
        self.assertTrue(one.check("10.0.0.9", "/")["allowed"])
        self.assertFalse(one.check("10.0.0.9", "/")["allowed"])
        self.assertEqual(three.check("10.0.0.9", "/")["decision"]["remaining"], 2)
        # A bucket that the refill brings back to full is gone from Redis.
        fast = vorn.create_engine(capacity=1, refill_rate=1000, redis=self.client)
        fast.check("10.0.0.10", "/")
        wait_until(lambda: self.client.exists("vorn:tb:1:1000:" + key_digest("10.0.0.10")) == 0, 2)

    def test_reloads_a_flushed_script(self):
        engine = vorn.create_engine(capacity=3, refill_rate=0, redis=self.client)
        engine.check("10.0.0.1", "/")
        self.client.script_flush()
        self.assertEqual(engine.check("10.0.0.1", "/")["decision"]["remaining"], 1)
        self.assertFalse(engine.degraded)

    def test_bad_urls_fail_at_construction_without_the_password(self):
        for url in ("http://user:hunter2@host/0", "redis://user:hunter2@host:port/0"):
            with self.assertRaises(ValueError) as raised:
                vorn.create_engine(redis=url)
            self.assertNotIn("hunter2", str(raised.exception))
            self.assertIn("Redis URL", str(raised.exception))
        with self.assertRaises(ValueError):
            vorn.create_engine(redis=self.server.url, on_error="ignore")


@unittest.skipUnless(HAVE_REDIS_SERVER, "redis-server is not installed")
class RedisFailureTest(unittest.TestCase):
    def setUp(self):
        self.server = RedisServer().start()

    def tearDown(self):
        self.server.kill()

    def engine(self, on_error="local", mode="active", url=None):
        engine = redis_engine.RedisEngine(url or self.server.url, "fixed_window", mode, 2, 0,
                                          None, None, "", on_error=on_error, timeout=0.2,
                                          probe_interval=0.05)
        self.addCleanup(engine.close)
        return engine

    def timed_check(self, engine, key="10.0.0.1"):
        started = time.monotonic()
        result = engine.check(key, "/")
        self.assertLess(time.monotonic() - started, SLOW_CHECK_S)
        return result

    def test_outage_answers_as_configured_then_returns_to_redis(self):
        expected = {"local": [True, True, False], "allow": [True, True, True],
                    "deny": [False, False, False]}
        for on_error, verdicts in expected.items():
            with self.subTest(on_error=on_error):
                engine = self.engine(on_error)
                self.assertTrue(engine.check("10.0.0.1", "/")["allowed"])
                self.server.kill()
                with self.assertLogs("vorn.redis", logging.WARNING) as logs:
                    answers = [self.timed_check(engine)["allowed"] for _ in range(3)]
                    self.assertTrue(engine.degraded)
                    self.server.start()
                    wait_until(lambda: not engine.degraded)
                self.assertEqual(answers, verdicts)
                self.assertEqual(len(logs.records), 2, logs.output)  # one down, one back
                self.assertIn("answers again", logs.output[1])
                engine.check("10.0.0.7", "/")
                key = "vorn:fw:2:60000:" + key_digest("10.0.0.7")
                self.assertEqual(self.server.client().exists(key), 1)

    def test_shadow_mode_lets_the_deny_answer_through(self):
        engine = self.engine("deny", mode="shadow")
        self.server.kill()
        with self.assertLogs("vorn.redis", logging.WARNING):
            result = self.timed_check(engine)
        self.assertEqual((result["allowed"], result["would_block"],
                          result["decision"]["decision"]), (True, True, "would_block"))

    def test_paused_redis_hits_the_timeout(self):
        engine = self.engine("deny")
        engine.check("10.0.0.1", "/")
        admin = self.server.client()
        admin.client_pause(2000)
        with self.assertLogs("vorn.redis", logging.WARNING):
            self.assertFalse(self.timed_check(engine)["allowed"])
            self.assertTrue(engine.degraded)
            admin.execute_command("CLIENT", "UNPAUSE")
            wait_until(lambda: not engine.degraded)
        self.assertEqual(engine.check("10.0.0.1", "/")["decision"]["remaining"], 0)

    def test_a_full_redis_keeps_the_engine_off_it_until_scripts_run_again(self):
        engine = self.engine("deny")
        admin = self.server.client()
        admin.config_set("maxmemory", 1)  # every write refused; PING still answers
        with self.assertLogs("vorn.redis", logging.WARNING) as logs:
            deadline = time.monotonic() + 0.5  # ten probe intervals
            while time.monotonic() < deadline:
                self.assertFalse(engine.check("10.0.0.1", "/")["allowed"])
                time.sleep(0.01)
            self.assertTrue(engine.degraded)
            admin.config_set("maxmemory", 0)
            wait_until(lambda: not engine.degraded)
        self.assertEqual(len(logs.records), 2, logs.output)
        self.assertIn("OOM", logs.output[0])
        self.assertTrue(engine.check("10.0.0.1", "/")["allowed"])

    def test_engines_of_other_algorithms_probe_keys_of_their_own(self):
        engines = [redis_engine.RedisEngine(self.server.url, algorithm, "active", 2, 0, None,
                                            None, "", timeout=0.2, probe_interval=0.05)
                   for algorithm in ("sliding_window", "token_bucket", "fixed_window")]
        self.server.kill()
        with self.assertLogs("vorn.redis", logging.WARNING) as logs:
            for engine in engines:
                engine.check("10.0.0.1", "/")
            self.server.start()
            wait_until(lambda: not any(engine.degraded for engine in engines), 5)
        self.assertEqual(len(logs.output), 6, logs.output)  # failed, then back, once each
        self.assertEqual(sorted(key.decode() for key in self.server.client().keys("vorn:probe*")),
                         ["vorn:probe:fw:2:60000", "vorn:probe:sw:2:60000",
                          "vorn:probe:tb:2:0"])
        for engine in engines:
            engine.close()

    def test_a_primary_turned_replica_drops_the_connection_then_is_used_again(self):
        engine = self.engine("deny")
        self.assertTrue(engine.check("10.0.0.1", "/")["allowed"])
        admin = self.server.client()
        first = admin.client_list()
        other = RedisServer().start()
        self.addCleanup(other.kill)
        admin.execute_command("REPLICAOF", "127.0.0.1", str(other.port))
        with self.assertLogs("vorn.redis", logging.WARNING) as logs:
            self.assertFalse(self.timed_check(engine)["allowed"])
            admin.execute_command("REPLICAOF", "NO", "ONE")
            wait_until(lambda: not engine.degraded)
        self.assertIn("read only replica", logs.output[0])
        # The connection that met the replica was closed, not kept for later.
        engine_ids = {c["id"] for c in first} - {str(admin.client_id())}
        self.assertTrue(engine_ids)
        self.assertFalse(engine_ids & {c["id"] for c in admin.client_list()})
        self.assertTrue(engine.check("10.0.0.1", "/")["allowed"])

    def test_log_lines_never_show_the_password(self):
        self.server.kill()
        self.server = RedisServer("--requirepass", "right-one").start()
        url = "redis://:hunter2-wrong@127.0.0.1:%d/0" % self.server.port
        with self.assertLogs("vorn.redis", logging.WARNING) as logs:
            self.engine(url=url).check("10.0.0.1", "/")
        self.assertNotIn("hunter2", "\n".join(logs.output))


@unittest.skipUnless(HAVE_REDIS_SERVER, "redis-server is not installed")
class AsyncRedisEngineTest(unittest.TestCase):
    def setUp(self):
        self.server = RedisServer().start()

    def tearDown(self):
        self.server.kill()

    def test_answers_like_the_blocking_engine_and_survives_a_pause(self):
        blocking = vorn.create_engine("leaky_bucket", "shadow", 3, 0, redis=self.server.url,
                                      redis_prefix="b:")

        async def run():
            engine = vorn.create_async_engine("leaky_bucket", "shadow", 3, 0,
                                              redis=self.server.url, redis_prefix="a:")
            engine._core.probe_interval = 0.05
            for _ in range(5):
                self.assertEqual(without_latency(await engine.check("10.0.0.1", "/", "u")),
                                 without_latency(blocking.check("10.0.0.1", "/", "u")))
            self.server.client().client_pause(2000)
            started = time.monotonic()
            result = await engine.check("10.0.0.2", "/")
            self.assertLess(time.monotonic() - started, SLOW_CHECK_S)
            self.assertTrue(engine.degraded)
            self.assertEqual(result["decision"]["remaining"], 2)  # the local engine's answer
            self.server.client().execute_command("CLIENT", "UNPAUSE")
            deadline = time.monotonic() + 10
            while engine.degraded and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            self.assertFalse(engine.degraded)
            self.assertEqual((await engine.check("10.0.0.1", "/", "u"))["would_block"], True)
            await engine.close()

        with self.assertLogs("vorn.redis", logging.WARNING):
            asyncio.run(run())
        blocking.close()

    def test_concurrent_checks_share_pipelines_and_admit_the_capacity(self):
        async def run():
            engine = vorn.create_async_engine("sliding_window", capacity=10,
                                              redis=self.server.url, redis_timeout=1.0)
            await engine.check("10.0.0.1", "/")  # connected, script loaded
            self.server.client().script_flush()
            results = await asyncio.gather(*(engine.check("10.0.0.%d" % (n % 2), "/")
                                             for n in range(64)))
            await engine.close()
            return [result["allowed"] for result in results], engine.degraded

        admitted, degraded = asyncio.run(run())
        self.assertEqual((admitted.count(True), degraded), (9 + 10, False))


if __name__ == "__main__":
    unittest.main()
