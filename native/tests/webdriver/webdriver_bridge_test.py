#!/usr/bin/env python3
"""The real launcher's page bridge, driven through WebDriver: the texts a page script sends are taken
whole, so a command name or an opener URL with a NUL anywhere, or with an unpaired surrogate, is
refused like any unknown name or unlisted URL, and the three listed ones reach the system's handler.

On either engine of webdriver_harness (--engine=linux, the default, or --engine=windows).

Usage: webdriver_bridge_test.py [--engine=E] LAUNCHER CDN_BASE COMMUNITY_URL LINUX_INSTALLER_URL
       WINDOWS_INSTALLER_URL
Every process the test starts is stopped by its own pid, whatever happens."""
import os
import re
import sys
import time

# The shared harness lives beside the other test helpers; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (Checks, die, engine_argv, free_port, make_engine, port_is_free, print_log, run_test,
                               wait_for)

ENGINE, ARGS = engine_argv(sys.argv[1:])
LAUNCHER, CDN_BASE, COMMUNITY_URL, INSTALLER_URL, WINDOWS_INSTALLER_URL = ARGS[0:5]
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOT_UNICODE = "`{}` of the call is not valid Unicode text"

checks = Checks()
check = checks.check

# Each case is built in the page, so that the NULs and the unpaired surrogate (LONE) are the page's
# own strings, not the driver's; the answers come back as ["ok", value] or ["rejected", text].
PROBE = r"""
const [cases, site, installer, windowsInstaller] = arguments;
const LONE = String.fromCharCode(0xD800);
const text = (t) => t.replaceAll('LONE', LONE).replaceAll('WINDOWS_INSTALLER', windowsInstaller)
  .replaceAll('SITE', site).replaceAll('INSTALLER', installer)
  .replaceAll('NUL', '\0');
const settle = (p) => p.then((v) => ['ok', v === undefined ? null : v], (e) => ['rejected', String(e)]);
(async () => {
  const out = [];
  for (const [kind, t] of cases)
    out.push(await settle(kind === 'invoke' ? __BRIDGE__.core.invoke(text(t)) : __BRIDGE__.opener.openUrl(text(t))));
  done(out);
})().catch((e) => done(['error', String(e)]));
"""


def unknown(name):
    return ["rejected", f"command {name} not found"]


def unlisted(url):
    return ["rejected", f"url not allowed to be opened: {url}"]


engine = None


def main():
    run_test("webdriver bridge", "dovra-webdriver-bridge-", run, CDN_BASE, checks,
             lambda work: engine and print_log(engine.log_path, "the launcher's log", 40), ENGINE)


def run(procs, work, port):
    global engine
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken: "
            "stop whatever listens there (tests on it must not run side by side)")
    engine = make_engine(ENGINE, procs, work, LAUNCHER)
    driver = engine.driver
    engine.set_up_launcher(os.path.join(work, "state", "feed"))
    engine.start()

    site, installer, windows_installer = COMMUNITY_URL, INSTALLER_URL, WINDOWS_INSTALLER_URL
    # (what the page calls, the text with its markers, the answer expected)
    cases = [
        ("invoke", "check_for_updatesNUL", unknown("check_for_updates\0")),
        ("invoke", "get_install_idNULx", unknown("get_install_id\0x")),
        ("invoke", "get_installNUL_id", unknown("get_install\0_id")),
        ("invoke", "NULlocal_info", unknown("\0local_info")),
        ("invoke", "local_infoNUL", unknown("local_info\0")),
        ("invoke", "get_install_idLONE", ["rejected", NOT_UNICODE.format("name")]),
        ("invoke", "local_infoLONEx", ["rejected", NOT_UNICODE.format("name")]),
        ("invoke", "plugin:app|versionNUL", ["rejected", "plugin:app|version\0 not allowed on window \"main\": "
                                             "no permission grants it"]),
        ("invoke", "local_info", ["ok", {"installed": False, "version": ""}]),
        ("open", "SITENUL", unlisted(site + "\0")),
        ("open", "SITENUL --evil", unlisted(site + "\0 --evil")),
        ("open", "SITENULx", unlisted(site + "\0x")),
        ("open", "INSTALLERNUL", unlisted(installer + "\0")),
        ("open", "SITELONE", ["rejected", NOT_UNICODE.format("url")]),
        ("open", "SITE/x", unlisted(site + "/x")),
        ("open", "https://127.0.0.1/", unlisted("https://127.0.0.1/")),
        ("open", "SITE", ["ok", None]),
        ("open", "INSTALLER", ["ok", None]),
        ("open", "WINDOWS_INSTALLER", ["ok", None]),
    ]
    answers = driver.run_async(PROBE, [[kind, t] for kind, t, _ in cases], site, installer, windows_installer)
    if not isinstance(answers, list) or len(answers) != len(cases):
        die(f"the page's probe failed: {answers!r}")
    for (kind, t, expected), got in zip(cases, answers):
        check(f"{kind} {t!r}", expected, got)
    got_id = driver.invoke("get_install_id")
    check("get_install_id still answers the id", True,
          got_id[0] == "ok" and isinstance(got_id[1], str) and bool(UUID_V4.match(got_id[1])))

    # A document of another origin never gets to call: the page's navigation there is refused, and
    # the page's own document goes on answering.
    origin = driver.run_sync("return location.origin;")
    driver.run_sync("window.__stays = true; location.href = arguments[0]; return null;", f"http://127.0.0.1:{free_port()}/")
    time.sleep(2)
    check("a navigation to another origin is refused", [origin, True],
          [driver.run_sync("return location.origin;"), driver.run_sync("return window.__stays === true;")])
    check("and the page still answers", got_id, driver.invoke("get_install_id"))

    # Only the three listed URLs reached the system's handler, each once and whole.
    wait_for(lambda: len(engine.opened_urls()) >= 3, 10, "the handler's notes")
    check("the launcher exits 0 when its session ends", 0, engine.stop())
    check("the system's handler opened the listed URLs only", sorted([site, installer, windows_installer]),
          sorted(engine.opened_urls()))


if __name__ == "__main__":
    main()
