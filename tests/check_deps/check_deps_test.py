#!/usr/bin/env python3
"""scripts/check-deps.py against a fixture tree with arrows of every kind,
and against this repository."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(REPOSITORY, "scripts", "check-deps.py")
FIXTURE = os.path.join(HERE, "fixture")


def run(*args):
    result = subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


class CheckDepsTest(unittest.TestCase):
    def test_fixture_arrows_against_the_layering_are_named(self):
        code, lines = run("--root", FIXTURE)
        self.assertEqual(code, 1, "\n".join(lines))
        # Exactly these, in this order: the allowed includes of the fixture
        # (same folder, downward, to Platform, facade to everything, public
        # header to the public tree, down the monitor layer's order) are not
        # reported.
        self.assertEqual(lines[:-1], [
            'Sources/c_producer/src/log_define.h:2: c_producer -> core "core/event/event.h"',
            'Sources/capture/manager/registry.h:4: capture -> monitor "monitor/crash/crash.h"',
            'Sources/core/event/event_keys.h:2: core -> outside the library (tools/collector/collector.h) '
            '"tools/collector/collector.h"',
            'Sources/core/options/options.cc:3: core -> capture "capture/manager/registry.h"',
            'Sources/core/options/options.cc:4: "core/options/missing.h" resolves to no file',
            'Sources/monitor/crash/crash.h:3: monitor -> facade "facade/facade.h"',
            # Inside the monitor layer: a folder missing from its order, two
            # folders of one group, an arrow up the order.
            'Sources/monitor/extra/extra.h:2: monitor/extra has no place in the monitor order '
            '"monitor/shared/adapter.h"',
            'Sources/monitor/fps/fps.h:3: monitor/fps -> monitor/memory "monitor/memory/memory.h"',
            'Sources/monitor/report/report.h:3: monitor/report -> monitor/lag "monitor/lag/lag.h"',
            'Platform/net/host.h:2: Platform -> core "core/event/event.h"',
            'include/tarvo/sdk.h:2: include -> Platform "Platform/net/url.h"',
            'include/tarvo/sdk.h:4: include -> core "core/options/options.h"',
        ])
        self.assertIn("12 include(s) against", lines[-1])

    def test_the_fixture_without_the_named_lines_passes(self):
        _, lines = run("--root", FIXTURE)
        with tempfile.TemporaryDirectory() as tree:
            shutil.copytree(FIXTURE, tree, dirs_exist_ok=True)
            for problem in lines[:-1]:
                path, number = problem.split(":")[:2]
                with open(os.path.join(tree, path)) as f:
                    content = f.readlines()
                content[int(number) - 1] = "\n"
                with open(os.path.join(tree, path), "w") as f:
                    f.writelines(content)
            code, lines = run("--root", tree)
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertEqual(lines, ["check-deps: 23 includes in 20 files follow the layering"])

    def test_this_repository_follows_the_layering(self):
        code, lines = run()
        self.assertEqual(code, 0, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
