#!/usr/bin/python3
"""Prints the test cases of an end-to-end suite as "Class.test_name", one a line, as the
suite's own unittest.main() would find them: the build registers each case as a test of its
own, so that the cases of one long suite run side by side."""

import importlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
module = importlib.import_module(os.path.splitext(os.path.basename(sys.argv[1]))[0])


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id().split(".", 1)[1]


for case in ids(unittest.defaultTestLoader.loadTestsFromModule(module)):
    print(case)
