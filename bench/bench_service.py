"""Throughput and latency of the report service, with and without slow clients,
and its peak memory under attack.

32 clients (processes) each make 300 requests, writes and reads in turn, each on
a TLS connection of its own, to `python -m velqor.report_service` on 127.0.0.1;
then the same while 30 clients trickle a request head one byte a second and 8
sit idle. Beside it, the earlier thread-pool design (8 workers), from its last
commit when git has it, else its figure measured earlier.

Then the attacks, each against a service of its own (default settings, started
at ulimit -n 1024), attackers connecting from 127.0.0.2: the same load with and
without 3,000 idle connections from one address, two silent bodies of
--max-body-bytes less one byte, eight 58 MB uploads at once; each with the
service's peak resident memory (VmHWM). Last, the peak memory with pathological
documents: a form of 40 million `{}` while another client writes and reads, and
16 reads at once of a 120 MiB document on a freshly started service.

    python bench/bench_service.py [--clients 32] [--requests 300] [--attacks-only] [--no-documents]
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import resource
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

from velqor.report_service.throwaway_tls import make_throwaway_tls

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests"))
from support.service_fixtures import Crowd, idle_connections  # noqa: E402  (the tests' crowds)

# The last commit of the thread-pool design, and its figure without slow clients.
THREAD_POOL_COMMIT = "74853a8"
THREAD_POOL_MEASURED_EARLIER = 273.0
SLOW, IDLE = 30, 8


def client(host, port, ca_file, token, number, requests):
    """One client's requests in turn: a write, then a read of it. (latencies in s, failures)"""
    context = ssl.create_default_context(cafile=ca_file)
    document = json.dumps({"client": number, "values": list(range(300))})
    latencies, failures = [], 0
    for i in range(requests):
        started = time.perf_counter()
        connection = http.client.HTTPSConnection(host, port, context=context, timeout=60)
        try:
            document_id = "c%d-%d" % (number, i // 2)
            if i % 2 == 0:
                body = urlencode({"data": document, "api_token": token, "collection": "bench",
                                  "document_id": document_id})
                connection.request("POST", "/write_database", body,
                                   {"Content-Type": "application/x-www-form-urlencoded"})
            else:
                connection.request("GET", "/documents/bench/" + document_id,
                                   headers={"Authorization": "Bearer " + token})
            response = connection.getresponse()
            response.read()
            failures += response.status != 200
        except (OSError, http.client.HTTPException):
            failures += 1
        finally:
            connection.close()
        latencies.append(time.perf_counter() - started)
    return latencies, failures


def load(address, ca_file, token, clients, requests):
    """(requests/s, p50 ms, p99 ms, failures) of all clients at once."""
    with concurrent.futures.ProcessPoolExecutor(clients) as pool:
        started = time.perf_counter()
        results = list(pool.map(client, *zip(*[(address[0], address[1], ca_file, token, n, requests)
                                               for n in range(clients)])))
        elapsed = time.perf_counter() - started
    latencies = sorted(latency for found, _ in results for latency in found)
    return (len(latencies) / elapsed, 1000 * latencies[len(latencies) // 2],
            1000 * latencies[int(len(latencies) * 0.99)], sum(failures for _, failures in results))


def slow_clients(address, tls):
    """SLOW connections trickling a request head one byte a second and IDLE ones, until closed."""
    # A short handshake timeout: against a thread pool whose workers are all held, none completes.
    return Crowd(address, tls, idle=IDLE, trickling=SLOW, seconds=3600, timeout=2)


def probe(address, ca_file, token, timeout=10.0):
    """Seconds for one write, or None when none came within ``timeout``."""
    context = ssl.create_default_context(cafile=ca_file)
    started = time.perf_counter()
    connection = http.client.HTTPSConnection(address[0], address[1], context=context, timeout=timeout)
    try:
        connection.request("POST", "/write_database", urlencode(
            {"data": "{}", "api_token": token, "collection": "bench", "document_id": "probe"}),
            {"Content-Type": "application/x-www-form-urlencoded"})
        connection.getresponse().read()
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()
    return time.perf_counter() - started


class Service(object):
    """A service command line in a process of its own, on a free port; with
    ``descriptors``, at that descriptor limit (ulimit -n)."""

    def __init__(self, module, folder, tls, token, pythonpath=None, request_timeout="600", descriptors=None,
                 database=None):
        env = dict(os.environ, VELQOR_REPORT_TOKENS=token)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        # A long deadline by default: the slow clients stay for the whole run.
        default_database = os.path.join(folder, "%s-%s.sqlite3" % (module, secrets.token_hex(4)))
        self.process = subprocess.Popen(
            [sys.executable, "-m", module, "--cert", tls.cert_file, "--key", tls.key_file, "--port", "0",
             "--database", database or default_database, "--request-timeout", request_timeout,
             "--log-level", "warning"],
            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True,
            preexec_fn=None if descriptors is None else limit)
        line = self.process.stdout.readline()
        if "https://127.0.0.1:" not in line:
            self.stop()
            raise RuntimeError("%s did not start: %r" % (module, line))
        self.address = ("127.0.0.1", int(line.split("https://127.0.0.1:")[1].split("/")[0]))

    def peak_mib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def stop(self):
        self.process.kill()
        self.process.wait(60)
        self.process.stdout.close()


# ---------------------------------------------------------------- attacks
# Each attack runs against a fresh service (default settings but for the long
# deadline, at ulimit -n 1024) and returns (what legitimate clients saw, note).
ATTACKER = "127.0.0.2"
MAX_BODY_BYTES = 128 * 1024 * 1024


def raise_own_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else needed, hard))


def attack_none(service, tls, token, args):
    return load(service.address, tls.ca_file, token, args.clients, args.requests), ""


def attack_idle_crowd(service, tls, token, args):
    """3,000 idle TCP connections from one address, held during the load."""
    crowd = idle_connections(service.address, 3000, source=ATTACKER)
    try:
        return load(service.address, tls.ca_file, token, args.clients, args.requests), "3,000 connections held"
    finally:
        for connection in crowd:
            connection.close()


def attack_silent_bodies(service, tls, token, args):
    """Two unauthenticated bodies of --max-body-bytes less one byte, all but their last byte sent."""
    context = ssl.create_default_context(cafile=tls.ca_file)
    length = MAX_BODY_BYTES - 1
    body = memoryview(b"data=" + b"x" * (length - 6))
    held = []
    try:
        for _ in range(2):
            raw = socket.create_connection(service.address, timeout=60, source_address=(ATTACKER, 0))
            connection = context.wrap_socket(raw, server_hostname="127.0.0.1")
            held.append(connection)
            try:
                connection.sendall(b"POST /write_database HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % length)
                connection.sendall(body)
            except OSError:
                pass  # refused, and the rest no longer read
        time.sleep(1)
        return load(service.address, tls.ca_file, token, args.clients, args.requests), "bodies held"
    finally:
        for connection in held:
            connection.close()


def attack_large_uploads(service, tls, token, args):
    """Eight authenticated uploads of 58 MB forms at once, with requests (as Report.upload); no load."""
    import requests
    tail = "&api_token=%s&collection=bench&document_id=large" % token
    body = b"data=%22" + b"x" * (58 * 1000 * 1000 - 11 - len(tail)) + b"%22" + tail.encode("ascii")

    def upload(_):
        try:
            return requests.post("https://%s:%d/write_database" % service.address, data=body,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"},
                                 verify=tls.ca_file, timeout=120).status_code
        except requests.RequestException as exc:
            return type(exc).__name__

    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = [str(answer) for answer in pool.map(upload, range(8))]
    elapsed = time.perf_counter() - started
    counts = ", ".join("%s x%d" % (answer, answers.count(answer)) for answer in sorted(set(answers)))
    return None, "%s in %.1f s" % (counts, elapsed)


# (name, attack). Faults 3 and 4 (documents that multiply memory, large reads) add theirs here.
ATTACKS = [
    ("no attack", attack_none),
    ("3,000 idle connections from one address", attack_idle_crowd),
    ("two silent 128 MiB bodies from one address", attack_silent_bodies),
    ("eight 58 MB uploads at once (answers)", attack_large_uploads),
]


def run_attacks(folder, tls, token, args):
    raise_own_descriptor_limit(4096)
    print()
    print("under attack: a fresh service each (ulimit -n 1024), attackers from %s; %d clients x %d requests"
          % (ATTACKER, args.clients, args.requests))
    print("  %-44s %8s %9s %9s %8s %9s  %s" % ("", "req/s", "p50 ms", "p99 ms", "failed", "peak MiB", ""))
    for name, attack in ATTACKS:
        service = Service("velqor.report_service", folder, tls, token, request_timeout="30", descriptors=1024)
        try:
            figures, note = attack(service, tls, token, args)
            peak = service.peak_mib()
        finally:
            service.stop()
        if figures is None:
            print("  %-44s %8s %9s %9s %8s %9.0f  %s" % (name, "-", "-", "-", "-", peak, note))
        else:
            rate, p50, p99, failures = figures
            print("  %-44s %8.0f %9.1f %9.1f %8d %9.0f  %s" % (name, rate, p50, p99, failures, peak, note))


def thread_pool_package(folder):
    """The thread-pool service of THREAD_POOL_COMMIT as the package thread_pool_service, or None."""
    target = os.path.join(folder, "thread_pool_service")
    os.makedirs(target)
    for name in ("__init__", "__main__", "server", "store", "tokens"):
        try:
            text = subprocess.check_output(
                ["git", "-C", REPO, "show", "%s:velqor/report_service/%s.py" % (THREAD_POOL_COMMIT, name)],
                stderr=subprocess.DEVNULL, universal_newlines=True)
        except (OSError, subprocess.CalledProcessError):
            return None
        with open(os.path.join(target, name + ".py"), "w") as file:
            file.write(text.replace("velqor.report_service", "thread_pool_service"))
    return folder


def row(name, figures):
    rate, p50, p99, failures = figures
    print("  %-44s %8.0f %9.1f %9.1f %8d" % (name, rate, p50, p99, failures))


def request(address, ca_file, method, path, body=None, headers=None):
    """(status, body bytes) of one request on a connection of its own."""
    context = ssl.create_default_context(cafile=ca_file)
    connection = http.client.HTTPSConnection(address[0], address[1], context=context, timeout=600)
    try:
        connection.request(method, path, body, headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def write_and_read(address, ca_file, token, document_id):
    """Seconds for one small write and its read-back, both answered 200 (else None)."""
    started = time.perf_counter()
    written, _ = request(address, ca_file, "POST", "/write_database", urlencode(
        {"data": "{}", "api_token": token, "collection": "bench", "document_id": document_id}),
        {"Content-Type": "application/x-www-form-urlencoded"})
    read, _ = request(address, ca_file, "GET", "/documents/bench/" + document_id,
                      headers={"Authorization": "Bearer " + token})
    return time.perf_counter() - started if (written, read) == (200, 200) else None


def large_documents(folder, tls, token):
    """Peak memory of a fresh service in each scenario of large documents."""
    from velqor.report_service.store import DocumentStore
    from velqor.report_service.tokens import token_digest

    print("report service, large documents: peak memory of the service process (VmHWM)")
    service = Service("velqor.report_service", folder, tls, token, database=os.path.join(folder, "many.sqlite3"))
    try:
        write_and_read(service.address, tls.ca_file, token, "warm-up")
        body = (b"data=[" + b"{}," * (40 * 1000 * 1000 - 1) + b"{}]&api_token=" + token.encode("ascii")
                + b"&collection=bench&document_id=many")
        answer = {}

        def send():
            answer["status"], answer["body"] = request(service.address, tls.ca_file, "POST", "/write_database",
                                                       body, {"Content-Type": "application/x-www-form-urlencoded"})

        sender = threading.Thread(target=send)
        sender.start()
        probes = []
        while sender.is_alive():
            probes.append(write_and_read(service.address, tls.ca_file, token, "probe"))
        sender.join()
        answered = [took for took in probes if took is not None]
        print("  %-44s %s %s; %d small writes and reads meanwhile, %d failed, slowest %.0f ms; peak %.0f MiB"
              % ("a form of 40 million {} (%.0f MiB)" % (len(body) / 2.0 ** 20), answer["status"],
                 json.loads(answer["body"].decode("utf-8"))["message"], len(probes), len(probes) - len(answered),
                 1000 * max(answered or [0]), service.peak_mib()))
    finally:
        service.stop()
    del body

    database = os.path.join(folder, "large.sqlite3")
    store = DocumentStore(database)
    try:
        store.put(token_digest(token), "bench", "large", b'{"html": "' + b"x" * (120 * 1024 * 1024) + b'"}')
    finally:
        store.close()
    service = Service("velqor.report_service", folder, tls, token, database=database)
    try:
        started = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(lambda _: request(service.address, tls.ca_file, "GET", "/documents/bench/large",
                                                       headers={"Authorization": "Bearer " + token})[0],
                                     range(16)))
        print("  %-44s %d answered 200, %d answered 503, in %.1f s; peak %.0f MiB\n"
              % ("16 reads at once of a 120 MiB document", statuses.count(200), statuses.count(503),
                 time.perf_counter() - started, service.peak_mib()))
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--attacks-only", action="store_true")
    parser.add_argument("--no-documents", action="store_true", help="leave out the scenarios of large documents")
    args = parser.parse_args()
    token = secrets.token_urlsafe(32)
    with tempfile.TemporaryDirectory(prefix="velqor-bench-service-") as folder:
        tls = make_throwaway_tls(folder)
        if not args.attacks_only:
            compare_designs(folder, tls, token, args)
        run_attacks(folder, tls, token, args)
        if not args.no_documents:
            large_documents(folder, tls, token)


def compare_designs(folder, tls, token, args):
    """This service beside the earlier thread-pool design, with and without slow clients."""
    print("report service: %d clients x %d requests (writes and reads in turn), one TLS connection each"
          % (args.clients, args.requests))
    print("  %-44s %8s %9s %9s %8s" % ("", "req/s", "p50 ms", "p99 ms", "failed"))
    service = Service("velqor.report_service", folder, tls, token)
    try:
        row("asyncio + aiohttp", load(service.address, tls.ca_file, token, args.clients, args.requests))
        slow = slow_clients(service.address, tls)
        try:
            row("asyncio + aiohttp, %d slow + %d idle clients" % (SLOW, IDLE),
                load(service.address, tls.ca_file, token, args.clients, args.requests))
        finally:
            slow.close()
    finally:
        service.stop()

    pythonpath = thread_pool_package(os.path.join(folder, "earlier"))
    if pythonpath is None:
        print("  %-44s %8.0f %9s %9s %8s   (measured earlier)"
              % ("thread pool of 8 workers", THREAD_POOL_MEASURED_EARLIER, "-", "-", "-"))
        return
    earlier = Service("thread_pool_service", folder, tls, token, pythonpath=pythonpath)
    try:
        row("thread pool of 8 workers (%s)" % THREAD_POOL_COMMIT,
            load(earlier.address, tls.ca_file, token, args.clients, args.requests))
        slow = slow_clients(earlier.address, tls)
        try:
            took = probe(earlier.address, tls.ca_file, token)
            print("  %-44s %s" % ("thread pool, %d slow + %d idle clients" % (SLOW, IDLE),
                                  "a write took %.1f s" % took if took is not None
                                  else "no answer to a write within 10 s: every worker is held"))
        finally:
            slow.close()
    finally:
        earlier.stop()


if __name__ == "__main__":
    main()
