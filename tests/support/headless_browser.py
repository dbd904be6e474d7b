"""Renders a local HTML file in headless Chromium and returns the DOM as drawn.

A small script put at the top of <head> (in a copy of the page) records every
uncaught error, rejected promise and console.error on the root element, where
the dumped DOM carries it back."""
import json
import os
import re
import shutil
import subprocess

CANDIDATES = ("chromium", "chromium-browser", "google-chrome")

ERROR_COLLECTOR = """<script>
(function () {
  var seen = [];
  function record(text) {
    seen.push(String(text));
    document.documentElement.setAttribute("data-js-errors", JSON.stringify(seen));
  }
  window.addEventListener("error", function (e) { record(e.message || e); });
  window.addEventListener("unhandledrejection", function (e) {
    record("unhandled rejection: " + ((e.reason && e.reason.message) || e.reason));
  });
  var consoleError = console.error;
  console.error = function () {
    record("console.error: " + Array.prototype.join.call(arguments, " "));
    return consoleError.apply(console, arguments);
  };
})();
</script>"""


def find_chromium():
    """The path of a Chromium binary, or None."""
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def render(chromium, html_path, work_dir, budget_ms=20000):
    """(dom, errors): the page's DOM after rendering, and the JavaScript errors seen."""
    with open(html_path, encoding="utf-8") as f:
        page = f.read()
    head = re.search(r"<head[^>]*>", page)
    at = head.end() if head else 0
    probe = os.path.join(work_dir, "probe-" + os.path.basename(html_path))
    with open(probe, "w", encoding="utf-8") as f:
        f.write(page[:at] + ERROR_COLLECTOR + page[at:])
    command = [chromium, "--headless", "--disable-gpu", "--no-first-run",
               "--user-data-dir=" + os.path.join(work_dir, "chromium-profile"),
               "--virtual-time-budget=%d" % budget_ms, "--dump-dom", "file://" + os.path.abspath(probe)]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses to run its sandbox as root
    # The browser is not ours to instrument: a sanitizer runtime preloaded into the
    # test run must not be loaded into Chromium.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180, env=env)
    dom = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or "<html" not in dom:
        raise RuntimeError("chromium failed (exit %d): %s" % (done.returncode, done.stderr.decode()[-2000:]))
    found = re.search(r'<html[^>]*data-js-errors="([^"]*)"', dom)
    errors = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&")) if found else []
    return dom, errors


def unformatted_texts(dom, css_class):
    """The texts of the SVG text elements of one class, in document order."""
    pattern = r'<text class="%s"[^>]*data-unformatted="([^"]*)"' % re.escape(css_class)
    return [t.replace("&amp;", "&") for t in re.findall(pattern, dom)]


def subplot_ticks(dom):
    """{subplot: (x tick texts, y tick texts)} for every subplot group of a plotly page."""
    marks = list(re.finditer(r'<g class="subplot (\w+)"', dom))
    ticks = {}
    for i, mark in enumerate(marks):
        part = dom[mark.end(): marks[i + 1].start() if i + 1 < len(marks) else len(dom)]
        ticks[mark.group(1)] = tuple(
            re.findall(r'<g class="%s\d*tick"><text[^>]*data-unformatted="([^"]*)"' % axis, part) for axis in "xy")
    return ticks
