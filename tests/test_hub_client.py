"""The hub client helpers (lib/hubclient/hub_client.h) against a running
memhub: the C++ test program hub_client_live_test, run inside the sandbox."""
import json
import subprocess

from test_hub import start_hub
from conftest import BUILD

LIVE_TEST = BUILD / "tests" / "hub_client_live_test"


def listed_tests():
    """Suite.Name of every test the program holds."""
    out = subprocess.run([str(LIVE_TEST), "--gtest_list_tests"], capture_output=True,
                         text=True, check=True, timeout=30).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.startswith(" "):
            suite = line.strip()
        else:
            names.append(suite + line.split("#")[0].strip())
    return names


def test_client_helpers_against_memhub(sandbox, tmp_path):
    expected = listed_tests()
    assert expected, "the live test program lists no tests"
    proc = start_hub(sandbox)
    report = tmp_path / "report.json"
    env = dict(sandbox.env, HUB_LIVE="1")
    r = sandbox.run([str(LIVE_TEST), f"--gtest_output=json:{report}"], env=env, timeout=60)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode == 0, out
    # Every listed test ran to its end (none skipped) without a failure.
    results = {f"{s['name']}.{t['name']}": (t["result"], t.get("failures", []))
               for s in json.loads(report.read_text())["testsuites"] for t in s["testsuite"]}
    assert sorted(results) == sorted(expected), out
    for name, (result, failures) in results.items():
        assert result == "COMPLETED" and not failures, (name, result, failures, out)
    assert proc.poll() is None
